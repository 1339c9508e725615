#include "image_sign.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <utility>

#include "files.h"
#include "image/image.h"
#include "image/key_id.h"

namespace {

// Owns one digest context, so early returns free it too. Allocation can fail and leave ctx null,
// which the users test first.
struct md_ctx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    md_ctx() = default;
    md_ctx(const md_ctx &) = delete;
    md_ctx &operator=(const md_ctx &) = delete;
    ~md_ctx() { EVP_MD_CTX_free(ctx); }
};

bool sha256(const unsigned char *data, size_t count, unsigned char *digest) {
    unsigned int size = 0;
    return EVP_Digest(data, count, digest, &size, EVP_sha256(), nullptr) == 1 &&
           size == SIGNATURE_DIGEST_SIZE;
}

bool padding_byte(unsigned char c) {
    return c == 0x00 || c == 0xFF;
}

// OpenSSL's passphrase callback: the phrase of --passin (U), or none.
int give_passphrase(char *buf, int size, int, void *u) {
    const std::string *phrase = static_cast<const std::string *>(u);
    if (phrase == nullptr || phrase->size() > static_cast<size_t>(size))
        return -1;
    memcpy(buf, phrase->data(), phrase->size());
    return static_cast<int>(phrase->size());
}

// A PEM private key under a passphrase: PKCS#8 "ENCRYPTED PRIVATE KEY", or the older
// "Proc-Type: 4,ENCRYPTED" header.
bool encrypted_pem(const std::vector<unsigned char> &text) {
    const std::string pem(text.begin(), text.end());
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

std::string hex(const unsigned char *bytes, size_t count) {
    // hex_text also writes a terminating zero, hence the extra byte that resize drops again: 8
    // bytes need room for 17 characters and give 16.
    std::string text(2 * count + 1, '\0');
    hex_text(bytes, count, text.data());
    text.resize(2 * count);
    return text;
}

} // namespace

// The source's pointer is nulled so that only one of the two destructors frees the key.
ed25519_key::ed25519_key(ed25519_key &&other) noexcept
    : key(std::exchange(other.key, nullptr)), path(std::move(other.path)) {
    memcpy(id, other.id, sizeof id);
}

// Swapping hands the former key to the source, whose destructor frees it, and makes
// self-assignment harmless.
ed25519_key &ed25519_key::operator=(ed25519_key &&other) noexcept {
    std::swap(key, other.key);
    std::swap(path, other.path);
    std::swap(id, other.id);
    return *this;
}

ed25519_key::~ed25519_key() {
    EVP_PKEY_free(key);
}

bool read_ed25519_key(const std::string &path, bool private_key, ed25519_key *out,
                      const std::string *passphrase) {
    std::vector<unsigned char> text;
    if (!read_whole(path, &text, KEY_FILE_MAX, "a key file"))
        return false;
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY *key = nullptr;
    // The passphrase comes from the command line alone: never a prompt on the terminal, which
    // OpenSSL's default callback would open for an encrypted key.
    void *phrase = const_cast<std::string *>(passphrase);
    if (bio != nullptr)
        key = private_key ? PEM_read_bio_PrivateKey(bio, nullptr, give_passphrase, phrase)
                          : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr && private_key && encrypted_pem(text)) {
        if (passphrase == nullptr)
            complain("%s: the private key is encrypted: give its passphrase with --passin "
                     "(pass:TEXT, env:VAR, file:PATH or fd:N)",
                     shown_name(path).c_str());
        else
            complain("%s: the passphrase of --passin does not decrypt the private key",
                     shown_name(path).c_str());
        return false;
    }
    ed25519_key read;
    read.key = key;
    read.path = path;
    // The key id as the device computes it, through the same table of calls: the library opened
    // by its name is the one the tool links.
    libcrypto_guard crypto;
    char fault[160];
    if (open_libcrypto(&crypto.lib, fault, sizeof fault) != 0) {
        complain("%s: %s", LIBCRYPTO_NAME, fault);
        return false;
    }
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
        !ed25519_key_id(crypto.lib, key, read.id)) {
        complain("%s: not an Ed25519 %s key in PEM (%s)", shown_name(path).c_str(),
                 private_key ? "private" : "public",
                 private_key ? "openssl genpkey -algorithm ed25519"
                             : "openssl pkey -pubout of the private key");
        return false;
    }
    *out = std::move(read);
    return true;
}

signature_report inspect_signature(const unsigned char *data, size_t size) {
    signature_report r;
    if (size < IMAGE_HEADER_SIZE)
        return r;
    const image_header header = decode_image_header(data);
    r.at = IMAGE_HEADER_SIZE + uint64_t{header.len};
    if (header.mask != IMAGE_MASK || r.at > size)
        return r;
    r.applicable = true;
    r.behind = size - static_cast<size_t>(r.at);
    const unsigned char *behind = data + r.at;
    size_t count = r.behind;
    const size_t own = signature_block_extent(behind, count);
    // Bytes behind that are all padding are a dump of an unsigned image: all of them are its
    // padding (no block starts with a padding byte). Otherwise the ones after the block.
    if (count > 0 && std::all_of(behind, behind + count, padding_byte)) {
        r.padding = count;
    } else if (count > own) {
        const unsigned char *rest = behind + own;
        size_t n = count - own;
        bool all_padding = true;
        for (size_t i = 0; i < n && all_padding; ++i)
            all_padding = padding_byte(rest[i]);
        if (all_padding) {
            r.padding = n;
            count = own;
        }
    }
    r.fault = decode_signature_block(behind, count, header.len, &r.block);
    char text[96];
    describe_signature_fault(r.fault, behind, count, header.len, text, sizeof text);
    r.fault_text = text;
    // The block's fields are there once it is neither missing, cut, nor of an unknown version.
    const bool filled = r.fault != signature_fault::missing && r.fault != signature_fault::cut &&
                        r.fault != signature_fault::version;
    if (sha256(data, static_cast<size_t>(r.at), r.digest))
        r.digest_ok = filled && memcmp(r.digest, r.block.digest, SIGNATURE_DIGEST_SIZE) == 0;
    return r;
}

std::string check_signature(const signature_report &r, const std::vector<ed25519_key> &keys,
                            const std::string *compatible, const uint32_t *floor,
                            const ed25519_key **signer) {
    if (!r.applicable)
        return "no image header with the image mask and its len bytes";
    switch (r.fault) {
    case signature_fault::none:
        break;
    case signature_fault::missing:
        return "no signature block at offset " + std::to_string(r.at) + ": " + r.fault_text;
    case signature_fault::cut:
        return "signature block cut short: " + r.fault_text;
    case signature_fault::trailing:
        return "input goes on after the signature block: " + r.fault_text;
    default:
        return "signature block malformed: " + r.fault_text;
    }
    const ed25519_key *key = nullptr;
    for (const ed25519_key &k : keys)
        if (memcmp(k.id, r.block.key_id, SIGNATURE_KEY_ID_SIZE) == 0)
            key = &k;
    const std::string id = hex(r.block.key_id, SIGNATURE_KEY_ID_SIZE);
    if (key == nullptr)
        return "signature key " + id + " not among the keys given";
    if (!signature_verifies(*key, r.block))
        return "signature by key " + id + " does not verify";
    if (!r.digest_ok)
        return "image digest " + hex(r.digest, SIGNATURE_DIGEST_SIZE) +
               " differs from the signed " + hex(r.block.digest, SIGNATURE_DIGEST_SIZE);
    if (compatible != nullptr && *compatible != r.block.compatible)
        return "image for product '" + std::string(r.block.compatible) + "', not '" + *compatible +
               "'";
    if (floor != nullptr && r.block.security_version < *floor)
        return "image security version " + std::to_string(r.block.security_version) +
               " is below the floor " + std::to_string(*floor);
    *signer = key;
    return "";
}

bool check_compatible(const std::string &name, bool given) {
    // What a device's /etc/upgrader/compatible holds: one line of 1 to 63 bytes. A control
    // character (a carriage return a copied line brought along, say) is refused as well: no
    // product is named with one, and a device prints the name in its log lines.
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if ((given && name.empty()) || name.size() >= SIGNATURE_COMPATIBLE_SIZE || control) {
        complain("--compatible: a product name of 1 to %zu bytes without control characters, "
                 "as a device's /etc/upgrader/compatible holds it on one line (leave the option "
                 "out for an image for any product)",
                 SIGNATURE_COMPATIBLE_SIZE - 1);
        return false;
    }
    return true;
}

bool parse_security_version(const std::string &text, const char *option, uint32_t *value) {
    uint64_t n = 0;
    bool sound = !text.empty();
    for (size_t i = 0; sound && i < text.size(); ++i) {
        sound = text[i] >= '0' && text[i] <= '9';
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
        sound = sound && n <= UINT32_MAX;
    }
    if (!sound) {
        complain("%s: '%s' is not a decimal number from 0 to 4294967295", option, text.c_str());
        return false;
    }
    *value = static_cast<uint32_t>(n);
    return true;
}

bool make_signature_block(const unsigned char *covered, size_t count, const ed25519_key &key,
                          const block_fields &fields, signature_block *block) {
    signature_block b{};
    b.magic = SIGNATURE_MAGIC;
    b.version = fields.versioned ? SIGNATURE_VERSION_2 : SIGNATURE_VERSION_1;
    b.algorithm = SIGNATURE_ED25519;
    b.block_size = static_cast<uint32_t>(signature_block_size(b.version));
    b.len = static_cast<uint32_t>(count - IMAGE_HEADER_SIZE);
    memcpy(b.key_id, key.id, SIGNATURE_KEY_ID_SIZE);
    memcpy(b.compatible, fields.compatible.data(), fields.compatible.size());
    b.security_version = fields.versioned ? fields.security_version : 0;
    if (!sha256(covered, count, b.digest)) {
        complain("cannot compute the image's SHA-256");
        return false;
    }
    *block = b;
    return true;
}

bool sign_signature_block(const ed25519_key &key, signature_block *block) {
    unsigned char bytes[SIGNATURE_BLOCK_MAX];
    const size_t message = encode_signature_block(*block, bytes) - SIGNATURE_SIG_SIZE;
    md_ctx sign;
    size_t size = SIGNATURE_SIG_SIZE;
    if (sign.ctx == nullptr ||
        EVP_DigestSignInit(sign.ctx, nullptr, nullptr, nullptr, key.key) != 1 ||
        EVP_DigestSign(sign.ctx, block->signature, &size, bytes, message) != 1 ||
        size != SIGNATURE_SIG_SIZE) {
        complain("%s: cannot sign with this key", shown_name(key.path).c_str());
        return false;
    }
    return true;
}

bool signature_verifies(const ed25519_key &key, const signature_block &block) {
    unsigned char bytes[SIGNATURE_BLOCK_MAX];
    const size_t message = encode_signature_block(block, bytes) - SIGNATURE_SIG_SIZE;
    md_ctx verify;
    return verify.ctx != nullptr &&
           EVP_DigestVerifyInit(verify.ctx, nullptr, nullptr, nullptr, key.key) == 1 &&
           EVP_DigestVerify(verify.ctx, block.signature, SIGNATURE_SIG_SIZE, bytes, message) == 1;
}

bool append_signature(FILE *file, uint64_t covered, const ed25519_key &key,
                      const block_fields &fields) {
    std::vector<unsigned char> bytes(static_cast<size_t>(covered));
    signature_block block;
    unsigned char encoded[SIGNATURE_BLOCK_MAX];
    if (fflush(file) != 0 || fseek(file, 0, SEEK_SET) != 0 ||
        fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        complain("cannot read back the image to sign it: %s", strerror(errno));
        return false;
    }
    if (!make_signature_block(bytes.data(), bytes.size(), key, fields, &block) ||
        !sign_signature_block(key, &block))
        return false;
    const size_t size = encode_signature_block(block, encoded);
    if (fseek(file, 0, SEEK_END) != 0 || fwrite(encoded, 1, size, file) != size) {
        complain("cannot write the signature block: %s", strerror(errno));
        return false;
    }
    return true;
}

int read_passphrase(const std::string &source, std::string *phrase) {
    const size_t colon = source.find(':');
    const std::string form = colon == std::string::npos ? "" : source.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : source.substr(colon + 1);
    if (form == "pass") {
        *phrase = rest;
        return 0;
    }
    if (form == "env" && !rest.empty()) {
        const char *value = getenv(rest.c_str());
        if (value == nullptr) {
            complain("--passin: the environment variable %s is not set", rest.c_str());
            return 1;
        }
        *phrase = value;
        return 0;
    }
    std::string path;
    if (form == "file" && !rest.empty())
        path = rest;
    else if (form == "fd" && !rest.empty() &&
             rest.find_first_not_of("0123456789") == std::string::npos && rest.size() < 10)
        path = "/dev/fd/" + rest;
    if (path.empty()) {
        complain("--passin: '%s' is none of pass:TEXT, env:VAR, file:PATH, fd:N", source.c_str());
        return 2;
    }
    std::vector<unsigned char> text;
    if (!read_whole(path, &text, KEY_FILE_MAX, "a passphrase file"))
        return 1;
    // The first line, without its line end, as OpenSSL takes it.
    std::string line(text.begin(), text.end());
    line = line.substr(0, line.find('\n'));
    *phrase = line;
    return 0;
}
