// Signed images for the host tests: Ed25519 keys made fresh, images signed as the release
// engineer's tool signs them, keys installed into the machine's "/etc/upgrader/keys".
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/image.h"
#include "image/signature.h"
#include "kdouble/kdouble.h"

// Makes the signing material for a test: a fresh Ed25519 pair with its PEM texts and key id, then
// a signature block computed over an image's header and body. The key id copied into the block is
// the link between a signed image and the public key that install_key puts into the policy
// directory. A key must exist before an image can be signed, but installing it is a separate step,
// so a test can also sign with a key the machine doesn't have.
struct test_key {
    std::string private_pem, public_pem;
    std::string id; // hexadecimal, as the log shows it
    EVP_PKEY *key = nullptr;

    test_key() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        EXPECT_NE(key, nullptr);
        private_pem = pem(true);
        public_pem = pem(false);
        unsigned char raw[SIGNATURE_PUBLIC_KEY_SIZE], digest[SIGNATURE_DIGEST_SIZE];
        size_t raw_size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &raw_size);
        EVP_Digest(raw, raw_size, digest, nullptr, EVP_sha256(), nullptr);
        // The id is the leading SIGNATURE_KEY_ID_SIZE bytes of the SHA-256 of the raw public key,
        // not of its PEM text.
        memcpy(key_id, digest, sizeof key_id);
        char text[2 * SIGNATURE_KEY_ID_SIZE + 1];
        hex_text(key_id, sizeof key_id, text);
        id = text;
    }
    // The destructor frees the key, so a copy would free the same one twice.
    test_key(const test_key &) = delete;
    test_key &operator=(const test_key &) = delete;
    ~test_key() { EVP_PKEY_free(key); }

    unsigned char key_id[SIGNATURE_KEY_ID_SIZE] = {};

  private:
    std::string pem(bool private_part) const {
        BIO *bio = BIO_new(BIO_s_mem());
        if (private_part)
            PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        else
            PEM_write_bio_PUBKEY(bio, key);
        char *data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own buffer and isn't terminated, so the text is copied by
        // length before BIO_free.
        std::string text(data, static_cast<size_t>(n));
        BIO_free(bio);
        return text;
    }
};

inline std::string sha256_of(const std::string &data) {
    unsigned char digest[SIGNATURE_DIGEST_SIZE];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

// The block for an image of exactly its 12 + len bytes, signed by key: a version 1 block, as
// the tool makes it without --security-version; fix may change the block's fields before it is
// signed (the layout is that of the version fix leaves).
template <class F>
std::string signature_block_for(const std::string &image, const test_key &key,
                                const std::string &compatible, F fix) {
    signature_block b{};
    b.magic = SIGNATURE_MAGIC;
    b.version = SIGNATURE_VERSION_1;
    b.algorithm = SIGNATURE_ED25519;
    b.block_size = SIGNATURE_V1_BLOCK_SIZE;
    b.len = decode_image_header(reinterpret_cast<const unsigned char *>(image.data())).len;
    memcpy(b.key_id, key.key_id, sizeof b.key_id);
    memcpy(b.compatible, compatible.data(), compatible.size());
    memcpy(b.digest, sha256_of(image.substr(0, IMAGE_HEADER_SIZE + b.len)).data(),
           SIGNATURE_DIGEST_SIZE);
    fix(b);
    unsigned char bytes[SIGNATURE_BLOCK_MAX];
    const size_t size = encode_signature_block(b, bytes);
    const size_t message = size - SIGNATURE_SIG_SIZE;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t sig_size = SIGNATURE_SIG_SIZE;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, bytes + message, &sig_size, bytes, message), 1);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(bytes), size);
}

inline std::string signature_block_for(const std::string &image, const test_key &key,
                                       const std::string &compatible = "") {
    return signature_block_for(image, key, compatible, [](signature_block &) {});
}

// A fix for signature_block_for: a version 2 block carrying this security version.
inline auto security_version(uint32_t version) {
    return [version](signature_block &b) {
        b.version = SIGNATURE_VERSION_2;
        b.block_size = SIGNATURE_V2_BLOCK_SIZE;
        b.security_version = version;
    };
}

inline std::string signed_image(const std::string &image, const test_key &key,
                                const std::string &compatible = "") {
    return image + signature_block_for(image, key, compatible);
}

// The image followed by a version 2 block of this security version.
inline std::string signed_image_at(const std::string &image, const test_key &key, uint32_t version,
                                   const std::string &compatible = "") {
    return image + signature_block_for(image, key, compatible, security_version(version));
}

// A folder of the machine's policy ("keys"; "" for "/etc/upgrader" itself), made as a root file
// system holds it: mode 0755 whatever the umask (the device trusts no folder others can write).
inline std::string put_policy_folder(const std::string &name) {
    const std::string top = kd::provide_dir("/etc/upgrader/");
    std::filesystem::permissions(top, std::filesystem::perms(0755));
    std::string dir = top;
    size_t at = 0;
    while (at < name.size()) {
        const size_t end = std::min(name.find('/', at), name.size());
        dir += "/" + name.substr(at, end - at);
        std::filesystem::create_directory(dir);
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        at = end + 1;
    }
    return dir;
}

// A file of the machine's policy ("keys/NAME.pem", "compatible", "floor") with this content,
// mode 0644.
inline void put_policy_file(const std::string &name, const std::string &content) {
    const size_t slash = name.rfind('/');
    const std::string dir =
        put_policy_folder(slash == std::string::npos ? "" : name.substr(0, slash));
    const std::string path = dir + "/" + name.substr(slash == std::string::npos ? 0 : slash + 1);
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

// Writes only the public half; name has to bring its own ".pem".
inline void install_key(const std::string &name, const test_key &key) {
    put_policy_file("keys/" + name, key.public_pem);
}
