// The signature block behind a firmware image: one definition of its layout,
// shared by the device binary and the host tool.
//
// The block follows the image's last checksummed byte (image offset 12 +
// len). The checksum and every older upgrader leave those bytes alone, so a
// signed image is an ordinary image to a device that checks nothing. Fixed
// layout, little-endian, SIGNATURE_BLOCK_SIZE bytes:
//
//   offset size field
//        0    4 magic        SIGNATURE_MAGIC ("UPSB" on flash)
//        4    2 version      SIGNATURE_VERSION
//        6    2 algorithm    SIGNATURE_ED25519 (RFC 8032, pure)
//        8    4 block_size   SIGNATURE_BLOCK_SIZE
//       12    4 len          the header's len: the digest covers image bytes 0 to 12 + len - 1
//       16    8 key_id       the first 8 bytes of the SHA-256 of the signer's raw public key
//       24   64 compatible   product name, 0 to 63 bytes, zero-padded
//       88   32 digest       SHA-256 of image bytes 0 to 12 + len - 1 (the header included)
//      120   64 signature    over the 120 bytes before it
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SIGNATURE_MAGIC = 0x42535055; // "UPSB"
constexpr uint16_t SIGNATURE_VERSION = 1;
constexpr uint16_t SIGNATURE_ED25519 = 1;

constexpr size_t SIGNATURE_KEY_ID_SIZE = 8;
constexpr size_t SIGNATURE_COMPATIBLE_SIZE = 64; // with its terminating zero
constexpr size_t SIGNATURE_DIGEST_SIZE = 32;
constexpr size_t SIGNATURE_SIG_SIZE = 64;
constexpr size_t SIGNATURE_MESSAGE_SIZE = 120; // the signed bytes: every field before the signature
constexpr size_t SIGNATURE_BLOCK_SIZE = SIGNATURE_MESSAGE_SIZE + SIGNATURE_SIG_SIZE;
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
    unsigned char signature[SIGNATURE_SIG_SIZE];
};

// What the bytes behind the checksummed ones are, in the order they are
// tested. For a stored image, which the writer's padding follows, the caller
// hands over the block's bytes alone.
enum class signature_fault {
    none,
    missing,    // nothing there, or bytes that do not start with the magic
    cut,        // the magic, then fewer bytes than a block
    version,    // a version this layout is not
    algorithm,  // an algorithm other than Ed25519
    block_size, // a size field other than SIGNATURE_BLOCK_SIZE
    len,        // made for an image of another len
    compatible, // no terminating zero, or bytes other than zero behind it
    trailing,   // input goes on after the block
};

// Decodes the COUNT bytes that follow the checksummed ones of an image whose
// header has LEN. *block is filled whenever COUNT reaches a whole block.
signature_fault decode_signature_block(const unsigned char *bytes, size_t count, uint32_t len,
                                       signature_block *block);
// The block's SIGNATURE_BLOCK_SIZE bytes; its first SIGNATURE_MESSAGE_SIZE are the message.
void encode_signature_block(const signature_block &block, unsigned char *bytes);

// A short description of what a fault found, for messages: the field and its value.
// Writes at most SIZE bytes, always terminated.
void describe_signature_fault(signature_fault fault, const unsigned char *bytes, size_t count,
                              uint32_t len, char *text, size_t size);

// Lower-case hexadecimal of COUNT bytes into TEXT (2 * COUNT + 1 bytes).
void hex_text(const unsigned char *bytes, size_t count, char *text);
