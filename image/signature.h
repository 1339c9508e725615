// The signature block behind a firmware image: one definition of its layout,
// shared by the device binary and the host tool.
//
// The block follows the image's last checksummed byte (image offset 12 +
// len). The checksum and every older upgrader leave those bytes alone, so a
// signed image is an ordinary image to a device that checks nothing. Fixed
// layout, little-endian, in two versions; version 2 adds the security
// version and is 4 bytes longer:
//
//   offset size field
//        0    4 magic            SIGNATURE_MAGIC ("UPSB" on flash)
//        4    2 version          SIGNATURE_VERSION_1 or SIGNATURE_VERSION_2
//        6    2 algorithm        SIGNATURE_ED25519 (RFC 8032, pure)
//        8    4 block_size       the version's size: 184 (version 1), 188 (version 2)
//       12    4 len              the header's len: the digest covers image bytes 0 to 12 + len - 1
//       16    8 key_id           the first 8 bytes of the SHA-256 of the signer's raw public key
//       24   64 compatible       product name, 0 to 63 bytes, zero-padded
//       88   32 digest           SHA-256 of image bytes 0 to 12 + len - 1 (the header included)
//      120    4 security_version version 2 only: the release's anti-rollback counter
//  120/124   64 signature        over every byte before it (120 in version 1, 124 in version 2)
//
// A version 1 block carries security version 0.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SIGNATURE_MAGIC = 0x42535055; // "UPSB"
constexpr uint16_t SIGNATURE_VERSION_1 = 1;      // no security version (counts as 0)
constexpr uint16_t SIGNATURE_VERSION_2 = 2;      // with the security version
constexpr uint16_t SIGNATURE_ED25519 = 1;

constexpr size_t SIGNATURE_KEY_ID_SIZE = 8;
constexpr size_t SIGNATURE_COMPATIBLE_SIZE = 64; // with its terminating zero
constexpr size_t SIGNATURE_DIGEST_SIZE = 32;
constexpr size_t SIGNATURE_SIG_SIZE = 64;
// The signed bytes: every field before the signature.
constexpr size_t SIGNATURE_V1_MESSAGE_SIZE = 120;
constexpr size_t SIGNATURE_V2_MESSAGE_SIZE = 124;
constexpr size_t SIGNATURE_V1_BLOCK_SIZE = SIGNATURE_V1_MESSAGE_SIZE + SIGNATURE_SIG_SIZE;
constexpr size_t SIGNATURE_V2_BLOCK_SIZE = SIGNATURE_V2_MESSAGE_SIZE + SIGNATURE_SIG_SIZE;
// The largest block of any version: what a reader collects behind an image.
constexpr size_t SIGNATURE_BLOCK_MAX = SIGNATURE_V2_BLOCK_SIZE;
constexpr size_t SIGNATURE_PUBLIC_KEY_SIZE = 32; // a raw Ed25519 public key

struct signature_block {
    uint32_t magic;
    uint16_t version;
    uint16_t algorithm;
    uint32_t block_size;
    uint32_t len;
    unsigned char key_id[SIGNATURE_KEY_ID_SIZE];
    char compatible[SIGNATURE_COMPATIBLE_SIZE];
    unsigned char digest[SIGNATURE_DIGEST_SIZE];
    uint32_t security_version; // 0 in a version 1 block
    unsigned char signature[SIGNATURE_SIG_SIZE];
};

// What the bytes behind the checksummed ones are, in the order they are
// tested (but a version is judged as soon as its field is there: a block of
// an unknown version has no known size to be cut short of). For a stored
// image, which the writer's padding follows, the caller hands over the
// block's bytes alone (signature_block_extent).
enum class signature_fault {
    none,
    missing,    // nothing there, or bytes that do not start with the magic
    cut,        // the magic, then fewer bytes than a block of its version (of version 1
                // while the version field is not there whole)
    version,    // a version neither layout is
    algorithm,  // an algorithm other than Ed25519
    block_size, // a size field other than its version's size
    len,        // made for an image of another len
    compatible, // no terminating zero, or bytes other than zero behind it
    trailing,   // input goes on after the block
};

// The size of a block of that version, 0 for a version neither layout is.
size_t signature_block_size(uint16_t version);

// Of COUNT bytes read behind a stored image (the block, then the writer's
// padding), the ones that are the block: its version's size when the bytes
// name a known version and hold that many, else all COUNT (the decoder then
// says what is wrong).
size_t signature_block_extent(const unsigned char *bytes, size_t count);

// Decodes the COUNT bytes that follow the checksummed ones of an image whose
// header has LEN. *block is filled whenever COUNT reaches a whole block of a
// known version.
signature_fault decode_signature_block(const unsigned char *bytes, size_t count, uint32_t len,
                                       signature_block *block);
// The block in the layout of its version (a version neither layout is: the
// layout of version 1) into BYTES (room for SIGNATURE_BLOCK_MAX); its size.
// Its first size - SIGNATURE_SIG_SIZE bytes are the message.
size_t encode_signature_block(const signature_block &block, unsigned char *bytes);

// A short description of what a fault found, for messages: the field and its value.
// Writes at most SIZE bytes, always terminated.
void describe_signature_fault(signature_fault fault, const unsigned char *bytes, size_t count,
                              uint32_t len, char *text, size_t size);

// Lower-case hexadecimal of COUNT bytes into TEXT (2 * COUNT + 1 bytes).
void hex_text(const unsigned char *bytes, size_t count, char *text);
