// The signature block's decoder and the reading of the device's key folder.
//
// Input: one byte of flags (bits 0-1: the number of key files, bit 2: a
// product name file, bit 3: a file beside the keys whose name does not end
// in ".pem", bit 4: the len the block is checked against is the one the
// block carries, else 100, bit 5: a floor file), then parts, each a 2-byte
// little-endian length and that many bytes (cut at the end of the input):
// the bytes behind an image's checksummed ones, each key file (three
// places), the product name file, the floor file.
//
// The decoder: a block it takes is exactly the size of its version (184 for
// version 1, 188 for version 2) and encodes back to itself, a version 1
// block with security version 0; "missing" is nothing there or bytes that do
// not start like the magic, "cut" the magic's start and fewer bytes than its
// version's block (than version 1's while the version is not there whole),
// "version" any other version once its field is there; the extent a reader
// of a stored image takes is the block's size whenever the decoder finds
// the block whole; the text that says what was found is always terminated.
// The key folder: one without a ".pem" file refuses every image; otherwise
// the policy loads exactly when every ".pem" file is an Ed25519 public key
// in PEM under 4 KiB (OpenSSL's own reading is the model), the product name,
// when given, is one line of 1 to 63 bytes without a control character, and
// the floor file, when given, is decimal digits for a number below 2^32 with
// at most one line end behind them; a refusal logs one line. A loaded policy
// then judges the block behind an image of len zero bytes: it passes only a
// sound block whose security version reaches the floor (0 without the
// file; the device's "fota" is blank, so no stored floor adds to it), hands
// that version on, and logs one line.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz.h"
#include "image/image.h"
#include "image/signature.h"
#include "image/trust.h"
#include "kdouble/kdouble.h"

namespace {

std::string g_policy_dir; // host directory behind "/etc/upgrader/"
std::string g_log;        // host path of the upgrade log

bool is_ed25519_public_key(const std::string &text) {
    if (text.size() >= 4096)
        return false;
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY *key = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
    EVP_PKEY_free(key);
    BIO_free(bio);
    return ok;
}

bool is_product_name(std::string text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return !text.empty() && text.size() < SIGNATURE_COMPATIBLE_SIZE;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The floor file's model: digits, then at most one line end; the number below 2^32; the file
// under 32 bytes (what the device reads of it).
bool is_floor(std::string text, uint32_t *floor) {
    if (text.size() >= 32)
        return false;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const size_t digits = text.find_first_not_of('0');
    if (digits != std::string::npos && text.size() - digits > 10)
        return false;
    const unsigned long long value = std::stoull(text);
    if (value > UINT32_MAX)
        return false;
    *floor = static_cast<uint32_t>(value);
    return true;
}

size_t lines_of(const std::string &text) {
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

void check_decoder(const std::string &behind, uint32_t len) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(behind.data());
    signature_block block{};
    const signature_fault fault = decode_signature_block(bytes, behind.size(), len, &block);
    unsigned char magic[4];
    store_le32(SIGNATURE_MAGIC, magic);
    const bool magic_start =
        !behind.empty() && memcmp(bytes, magic, behind.size() < 4 ? behind.size() : 4) == 0;
    FUZZ_CHECK((fault == signature_fault::missing) == !magic_start);
    const bool version_there = magic_start && behind.size() >= 6;
    const uint16_t version = version_there ? load_le16(bytes + 4) : 0;
    const size_t size = version == 1 ? 184 : version == 2 ? 188 : 0;
    FUZZ_CHECK((fault == signature_fault::version) == (version_there && size == 0));
    FUZZ_CHECK(
        (fault == signature_fault::cut) ==
        (magic_start && (version_there ? size != 0 && behind.size() < size : behind.size() < 184)));
    if (fault == signature_fault::none || fault == signature_fault::trailing) {
        FUZZ_CHECK((fault == signature_fault::none) == (behind.size() == size));
        unsigned char again[SIGNATURE_BLOCK_MAX];
        FUZZ_CHECK(encode_signature_block(block, again) == size);
        FUZZ_CHECK(memcmp(again, bytes, size) == 0);
        FUZZ_CHECK(block.len == len && block.version == version && block.block_size == size);
        FUZZ_CHECK(version == 2 || block.security_version == 0);
    }
    if (fault != signature_fault::missing && fault != signature_fault::cut &&
        fault != signature_fault::version)
        FUZZ_CHECK(signature_block_extent(bytes, behind.size()) == size);
    char text[96];
    memset(text, 'x', sizeof text);
    describe_signature_fault(fault, bytes, behind.size(), len, text, sizeof text);
    FUZZ_CHECK(memchr(text, '\0', sizeof text) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    // The policy's files as a root file system holds them, whatever the umask.
    umask(022);
    g_log = kd::provide_dir("/2ndfile/") + "/uplog";
    g_policy_dir = kd::provide_dir("/etc/upgrader/");
    // A blank "fota": a device that never recorded a stored floor.
    kd::add_mtd(0, "fota");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    std::vector<std::string> parts;
    for (size_t at = 1; at < size && parts.size() < 6;) {
        size_t n = data[at];
        if (at + 1 < size)
            n |= size_t{data[at + 1]} << 8;
        at += 2;
        n = at < size ? std::min(n, size - at) : 0;
        parts.emplace_back(reinterpret_cast<const char *>(data) + std::min(at, size), n);
        at += n;
    }
    parts.resize(6);
    const std::string &behind = parts[0];
    const uint32_t len =
        (flags & 16) != 0 && behind.size() >= 16
            ? load_le32(reinterpret_cast<const unsigned char *>(behind.data()) + 12)
            : 100;
    check_decoder(behind, len);

    // The policy's files, afresh.
    std::error_code ec;
    std::filesystem::remove_all(g_policy_dir, ec);
    std::filesystem::create_directories(g_policy_dir + "/keys", ec);
    const unsigned key_files = flags & 3;
    bool keys_sound = true;
    for (unsigned i = 0; i < key_files; ++i) {
        write_file(g_policy_dir + "/keys/k" + std::to_string(i) + ".pem", parts[1 + i]);
        keys_sound = keys_sound && is_ed25519_public_key(parts[1 + i]);
    }
    if ((flags & 8) != 0)
        write_file(g_policy_dir + "/keys/notes.txt", parts[1]);
    const bool product_given = (flags & 4) != 0;
    if (product_given)
        write_file(g_policy_dir + "/compatible", parts[4]);
    const bool floor_given = (flags & 32) != 0;
    uint32_t floor = 0;
    bool floor_sound = true;
    if (floor_given) {
        write_file(g_policy_dir + "/floor", parts[5]);
        floor_sound = is_floor(parts[5], &floor);
    }

    unlink(g_log.c_str());
    image_trust_guard trust;
    const int loaded = load_image_trust(&trust.trust);
    const std::string logged = kd::log_text();
    if (key_files != 0 && keys_sound && (!product_given || is_product_name(parts[4])) &&
        floor_sound) {
        FUZZ_CHECK(loaded == 0 && trust.trust != nullptr && logged.empty());
    } else {
        FUZZ_CHECK(loaded == -1 && trust.trust == nullptr && lines_of(logged) == 1);
    }
    // A loaded policy judges an image of a header (crc 0) and len zero bytes, then the bytes
    // behind them.
    if (trust.trust != nullptr && len <= 65536) {
        begin_image_check(trust.trust, len);
        std::string image(IMAGE_HEADER_SIZE + len, '\0');
        encode_image_header(image_header{IMAGE_MASK, 0, len},
                            reinterpret_cast<unsigned char *>(image.data()));
        feed_image_check(trust.trust, image.data(), image.size());
        feed_image_check(trust.trust, behind.data(), behind.size());
        signature_block block{};
        const bool sound =
            decode_signature_block(reinterpret_cast<const unsigned char *>(behind.data()),
                                   behind.size(), len, &block) == signature_fault::none;
        unlink(g_log.c_str());
        const int verdict = finish_image_check(trust.trust);
        FUZZ_CHECK(verdict == -1 || (sound && block.security_version >= floor));
        FUZZ_CHECK(checked_security_version(trust.trust) ==
                   (verdict == 0 ? block.security_version : 0));
        FUZZ_CHECK(lines_of(kd::log_text()) == 1);
    }
    return 0;
}
