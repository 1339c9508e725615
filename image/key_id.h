// The key id of the signature block, shared by the device's check and the host tool: the first
// SIGNATURE_KEY_ID_SIZE bytes of the SHA-256 of the raw 32-byte Ed25519 public key.
#pragma once

#include <cstring>

#include "image/libcrypto.h"
#include "image/signature.h"

inline bool ed25519_key_id(const libcrypto &lib, EVP_PKEY *key, unsigned char *id) {
    unsigned char raw[SIGNATURE_PUBLIC_KEY_SIZE];
    size_t raw_size = sizeof raw;
    unsigned char digest[SIGNATURE_DIGEST_SIZE];
    unsigned int digest_size = 0;
    if (lib.EVP_PKEY_get_raw_public_key(key, raw, &raw_size) != 1 || raw_size != sizeof raw ||
        lib.EVP_Digest(raw, raw_size, digest, &digest_size, lib.EVP_sha256(), nullptr) != 1)
        return false;
    memcpy(id, digest, SIGNATURE_KEY_ID_SIZE);
    return true;
}
