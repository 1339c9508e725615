// The signature block of an image on the release engineer's side: Ed25519 keys in PEM, the
// block made, signed, attached and checked as the device checks it (OpenSSL's libcrypto).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/signature.h"

typedef struct evp_pkey_st EVP_PKEY;

// One Ed25519 key, private or public, freed with the record.
struct ed25519_key {
    EVP_PKEY *key = nullptr;
    std::string path;
    unsigned char id[SIGNATURE_KEY_ID_SIZE] = {};

    ed25519_key() = default;
    ed25519_key(const ed25519_key &) = delete;
    ed25519_key &operator=(const ed25519_key &) = delete;
    ed25519_key(ed25519_key &&other) noexcept;
    ed25519_key &operator=(ed25519_key &&other) noexcept;
    ~ed25519_key();
};

// Reads an Ed25519 key in PEM: a private key (openssl genpkey -algorithm ed25519) or a public
// one (openssl pkey -pubout). A private key encrypted with a passphrase is decrypted with
// PASSPHRASE (null: none given, and such a key is refused). False, with a message naming the
// file, for anything else.
bool read_ed25519_key(const std::string &path, bool private_key, ed25519_key *out,
                      const std::string *passphrase = nullptr);

// The passphrase --passin names, as OpenSSL's -passin takes it: pass:TEXT (the text itself),
// env:VAR (an environment variable), file:PATH (the first line of a file), fd:N (the first
// line read from descriptor N). 0; 2 for a form that is none of these, 1 for a source that
// cannot be read; each with a message.
int read_passphrase(const std::string &source, std::string *phrase);

// What the bytes behind an image's checksummed ones are, without a key.
struct signature_report {
    bool applicable = false; // a whole header with the image mask, its 12 + len bytes in the file
    uint64_t at = 0;         // 12 + len, where the block starts
    size_t behind = 0;       // bytes from there to the end of the file
    size_t padding = 0;      // of those, a dump's padding: after the block, or all of them
    signature_fault fault = signature_fault::missing;
    std::string fault_text;
    signature_block block{};
    unsigned char digest[SIGNATURE_DIGEST_SIZE] = {}; // of the checksummed bytes, computed
    bool digest_ok = false;                           // ... and the block's
};

// SIZE bytes at DATA: an image, or a raw dump of "firmware" (the block then followed by the
// writer's zero padding and erased bytes, which are not the image's).
signature_report inspect_signature(const unsigned char *data, size_t size);

// The device's verdict over a report: "" when a sound block is signed by one of KEYS, carries
// the digest of the image, when COMPATIBLE is given that product name and, when FLOOR is given,
// a security version at or above it (*signer the key then); otherwise what the device would
// refuse the image for.
std::string check_signature(const signature_report &report, const std::vector<ed25519_key> &keys,
                            const std::string *compatible, const uint32_t *floor,
                            const ed25519_key **signer);

// What a block says besides the image's digest: the product name, and the security version
// (versioned: a version 2 block carrying it; otherwise a version 1 block, security version 0,
// which upgraders from before the counter take as well).
struct block_fields {
    std::string compatible;
    bool versioned = false;
    uint32_t security_version = 0;
};

// The block for the COVERED bytes of an image (12 + len), signature not yet made.
bool make_signature_block(const unsigned char *covered, size_t count, const ed25519_key &key,
                          const block_fields &fields, signature_block *block);
// The block's signature made with a private key.
bool sign_signature_block(const ed25519_key &key, signature_block *block);
// Whether SIGNATURE over the block's message verifies with a key.
bool signature_verifies(const ed25519_key &key, const signature_block &block);

// image create --sign: the image written to FILE so far is exactly its COVERED bytes; the
// block is appended behind them. False, with a message.
bool append_signature(FILE *file, uint64_t covered, const ed25519_key &key,
                      const block_fields &fields);

// A product name for the block, or for a device to check against (GIVEN: the option was on the
// command line, so it may not be empty): what a device's one-line compatible file holds, 1 to 63
// bytes without control characters; empty, when not given, for an image for any product.
// False, with a message.
bool check_compatible(const std::string &name, bool given);

// A security version or floor as OPTION gives it: decimal digits for a number that fits 32 bits,
// as a device's floor file holds it (no sign, no 0x). False, with a message.
bool parse_security_version(const std::string &text, const char *option, uint32_t *value);
