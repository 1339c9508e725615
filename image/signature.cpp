/*
 * Turns the signature block between its bytes and its struct, and names the first fault found in
 * bytes that are no sound block. For a stored image, signature_block_extent first trims the
 * padding, then decode_signature_block judges what is left, and describe_signature_fault words the
 * result from the same bytes. Nothing here computes a digest or verifies a signature:
 * signature_fault::none speaks for the layout and the fields alone. No state is kept between
 * calls.
 */
#include "image/signature.h"

#include <cstdio>
#include <cstring>

#include "image/image.h"

namespace {

// The zero that ends the name, and nothing but zeros behind it.
bool compatible_sound(const unsigned char *field) {
    const void *end = memchr(field, 0, SIGNATURE_COMPATIBLE_SIZE);
    if (end == nullptr)
        return false;
    // Starts at the first zero itself, so a 63-byte name leaves one byte to check and an empty
    // name all 64.
    for (const unsigned char *p = static_cast<const unsigned char *>(end);
         p != field + SIGNATURE_COMPATIBLE_SIZE; ++p)
        if (*p != 0)
            return false;
    return true;
}

// Compares only as many bytes as there are, so a block cut inside its magic still counts as one.
// With a count of 0 this is true, which is why the decoder tests for that first.
bool starts_with_magic(const unsigned char *bytes, size_t count) {
    unsigned char magic[4];
    store_le32(SIGNATURE_MAGIC, magic);
    return memcmp(bytes, magic, count < sizeof magic ? count : sizeof magic) == 0;
}

} // namespace

size_t signature_block_size(uint16_t version) {
    switch (version) {
    case SIGNATURE_VERSION_1:
        return SIGNATURE_V1_BLOCK_SIZE;
    case SIGNATURE_VERSION_2:
        return SIGNATURE_V2_BLOCK_SIZE;
    default:
        return 0;
    }
}

size_t signature_block_extent(const unsigned char *bytes, size_t count) {
    // The version field ends at byte 6; with fewer bytes it cannot be loaded.
    if (count < 6 || !starts_with_magic(bytes, count))
        return count;
    const size_t size = signature_block_size(load_le16(bytes + 4));
    // Of 4096 bytes naming version 1, 184 are the block; of 100 such bytes all 100 are returned,
    // and the decoder calls them cut.
    return size != 0 && size <= count ? size : count;
}

signature_fault decode_signature_block(const unsigned char *bytes, size_t count, uint32_t len,
                                       signature_block *block) {
    if (count == 0 || !starts_with_magic(bytes, count))
        return signature_fault::missing;
    if (count < 6)
        return signature_fault::cut;
    const size_t size = signature_block_size(load_le16(bytes + 4));
    if (size == 0)
        return signature_fault::version;
    if (count < size)
        return signature_fault::cut;
    // Zeroed, so that a version 1 block leaves security_version at 0.
    signature_block b{};
    b.magic = load_le32(bytes);
    b.version = load_le16(bytes + 4);
    b.algorithm = load_le16(bytes + 6);
    b.block_size = load_le32(bytes + 8);
    b.len = load_le32(bytes + 12);
    memcpy(b.key_id, bytes + 16, SIGNATURE_KEY_ID_SIZE);
    memcpy(b.compatible, bytes + 24, SIGNATURE_COMPATIBLE_SIZE);
    memcpy(b.digest, bytes + 88, SIGNATURE_DIGEST_SIZE);
    if (b.version == SIGNATURE_VERSION_2)
        b.security_version = load_le32(bytes + 120);
    // Counted back from the block's end: 184 - 64 = 120 in version 1, 188 - 64 = 124 in version 2.
    memcpy(b.signature, bytes + size - SIGNATURE_SIG_SIZE, SIGNATURE_SIG_SIZE);
    *block = b;
    if (b.algorithm != SIGNATURE_ED25519)
        return signature_fault::algorithm;
    if (b.block_size != size)
        return signature_fault::block_size;
    if (b.len != len)
        return signature_fault::len;
    if (!compatible_sound(bytes + 24))
        return signature_fault::compatible;
    // Tested last, so trailing also means that every check above passed.
    if (count > size)
        return signature_fault::trailing;
    return signature_fault::none;
}

size_t encode_signature_block(const signature_block &block, unsigned char *bytes) {
    const size_t size =
        block.version == SIGNATURE_VERSION_2 ? SIGNATURE_V2_BLOCK_SIZE : SIGNATURE_V1_BLOCK_SIZE;
    store_le32(block.magic, bytes);
    store_le16(block.version, bytes + 4);
    store_le16(block.algorithm, bytes + 6);
    // Written as the caller set it, not derived from the version; a value other than size decodes
    // as a block_size fault.
    store_le32(block.block_size, bytes + 8);
    store_le32(block.len, bytes + 12);
    memcpy(bytes + 16, block.key_id, SIGNATURE_KEY_ID_SIZE);
    memcpy(bytes + 24, block.compatible, SIGNATURE_COMPATIBLE_SIZE);
    memcpy(bytes + 88, block.digest, SIGNATURE_DIGEST_SIZE);
    if (block.version == SIGNATURE_VERSION_2)
        store_le32(block.security_version, bytes + 120);
    memcpy(bytes + size - SIGNATURE_SIG_SIZE, block.signature, SIGNATURE_SIG_SIZE);
    return size;
}

void describe_signature_fault(signature_fault fault, const unsigned char *bytes, size_t count,
                              uint32_t len, char *text, size_t size) {
    // The fault must come from decoding these same bytes and count: the loads below rely on the
    // lengths the decoder had established before returning it.
    switch (fault) {
    case signature_fault::none:
        snprintf(text, size, "a sound block");
        break;
    case signature_fault::missing:
        if (count < 4)
            snprintf(text, size, "%zu bytes", count);
        else
            snprintf(text, size, "magic %x", load_le32(bytes));
        break;
    case signature_fault::cut:
        // 100 bytes of a version 2 block give "100 of 188 bytes"; 5 bytes, with no whole version
        // field, give "5 of 184 bytes".
        snprintf(text, size, "%zu of %zu bytes", count,
                 count < 6 ? SIGNATURE_V1_BLOCK_SIZE : signature_block_size(load_le16(bytes + 4)));
        break;
    case signature_fault::version:
        snprintf(text, size, "version %u", static_cast<unsigned>(load_le16(bytes + 4)));
        break;
    case signature_fault::algorithm:
        snprintf(text, size, "algorithm %u", static_cast<unsigned>(load_le16(bytes + 6)));
        break;
    case signature_fault::block_size:
        snprintf(text, size, "block size %u", load_le32(bytes + 8));
        break;
    case signature_fault::len:
        snprintf(text, size, "len %u for an image of len %u", load_le32(bytes + 12), len);
        break;
    case signature_fault::compatible:
        snprintf(text, size, "compatible string not zero-padded");
        break;
    case signature_fault::trailing:
        snprintf(text, size, "%zu bytes after the block",
                 count - signature_block_size(load_le16(bytes + 4)));
        break;
    }
}

void hex_text(const unsigned char *bytes, size_t count, char *text) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        // High half first: 0x3A becomes "3a".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * count] = '\0';
}
