// The signature check with OpenSSL's libcrypto: SHA-256 and Ed25519 through EVP. The library is
// opened when the key folder gives the first key file to read (image/libcrypto.h): a device
// without keys never loads it.
#include "image/trust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/small_file.h"
#include "image/digest_child.h"
#include "image/image.h"
#include "image/key_folder.h"
#include "image/key_id.h"
#include "image/libcrypto.h"
#include "image/signature.h"
#include "image/stored_floor.h"
#include "process/uplog.h"

namespace {

// A public key in PEM is about 113 bytes; anything near this is something else.
constexpr size_t KEY_FILE_MAX = 4096;
// The most of the loader's words a refusal shows.
constexpr size_t LOAD_FAULT_MAX = 160;
// The most a floor file may hold, read whole: far more than "4294967295\n", so that the message
// shows what the file starts with.
constexpr size_t FLOOR_FILE_MAX = 32;

// Copied as plain data when the array grows, so it has no destructor. Once an entry is in the
// array, free_image_trust releases its key.
struct trusted_key {
    unsigned char id[SIGNATURE_KEY_ID_SIZE];
    EVP_PKEY *key;
};

} // namespace

// Plain data, all zero when new.
struct image_trust {
    libcrypto lib; // open once a key file is read
    trusted_key *keys;
    size_t key_count;
    bool product_given;
    char product[SIGNATURE_COMPATIBLE_SIZE];
    uint32_t builtin_floor;  // from the floor file, 0 without one
    uint32_t stored_floor;   // from the stored record
    uint32_t passed_version; // the security version of the image last passed
    // One image's check.
    EVP_MD_CTX *digest;
    digest_child *child; // the digest computed beside, or null
    uint64_t covered;    // 12 + len
    uint64_t seen;       // image bytes fed so far
    unsigned char block[SIGNATURE_BLOCK_MAX];
    size_t behind; // bytes fed behind the covered ones, the block's and any after it
};

namespace {

struct bio_guard {
    const libcrypto &lib;
    BIO *bio;
    ~bio_guard() { lib.BIO_free(bio); }
};

struct md_ctx_guard {
    const libcrypto &lib;
    EVP_MD_CTX *ctx = lib.EVP_MD_CTX_new();
    ~md_ctx_guard() { lib.EVP_MD_CTX_free(ctx); }
};

// The library, opened for the first key file. Unloadable, or without one of the calls, it
// cannot check a signature: the policy fails closed, said once here.
int open_trust_library(image_trust *trust) {
    if (trust->lib.handle != nullptr)
        return 0;
    char fault[LOAD_FAULT_MAX + 1];
    if (open_libcrypto(&trust->lib, fault, sizeof fault) != 0) {
        uplog_write("can not load %s for the signature check (%s), every image refused\n",
                    LIBCRYPTO_NAME, log_name{fault}.text);
        return -1;
    }
    // The library's defaults, not a configuration file's: nothing outside the
    // policy's own files changes what the device accepts.
    trust->lib.OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return 0;
}

// One key file: an Ed25519 public key in PEM, or the policy fails.
int add_key_file(int file, const char *path, void *context) {
    image_trust *trust = static_cast<image_trust *>(context);
    if (open_trust_library(trust) != 0)
        return -1;
    const libcrypto &lib = trust->lib;
    char text[KEY_FILE_MAX];
    const ssize_t size = read_small_file(file, text, sizeof text);
    if (size < 0) {
        uplog_write("can not read key file '%s' errno %d\n", path, errno);
        return -1;
    }
    EVP_PKEY *key = nullptr;
    if (static_cast<size_t>(size) < sizeof text) {
        bio_guard in{lib, lib.BIO_new_mem_buf(text, static_cast<int>(size))};
        if (in.bio != nullptr)
            key = lib.PEM_read_bio_PUBKEY(in.bio, nullptr, nullptr, nullptr);
    }
    trusted_key entry{{}, key};
    if (key == nullptr || lib.EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
        !ed25519_key_id(lib, key, entry.id)) {
        lib.EVP_PKEY_free(key);
        uplog_write("key file '%s' is not an ed25519 public key\n", path);
        return -1;
    }
    void *grown = realloc(trust->keys, (trust->key_count + 1) * sizeof *trust->keys);
    if (grown == nullptr) {
        lib.EVP_PKEY_free(key);
        uplog_write("can not malloc space\n");
        return -1;
    }
    trust->keys = static_cast<trusted_key *>(grown);
    trust->keys[trust->key_count++] = entry;
    return 0;
}

// The product name: one line of 1 to 63 bytes, none of them a control character. A
// carriage return before the line's end is one: the name is taken as it is or not at all,
// never guessed at. A missing file checks no name.
int read_product(const policy_folders &folders, image_trust *trust) {
    fd_guard file;
    if (open_compatible_file(folders, &file) != 0)
        return -1;
    if (file.fd < 0)
        return 0;
    char text[SIGNATURE_COMPATIBLE_SIZE + 1];
    const ssize_t size = read_small_file(file.fd, text, sizeof text);
    if (size < 0) {
        uplog_write("can not read '%s' errno %d\n", COMPATIBLE_FILE, errno);
        return -1;
    }
    const size_t read_count = static_cast<size_t>(size);
    size_t n = read_count;
    if (n > 0 && text[n - 1] == '\n')
        --n;
    bool control = false;
    for (size_t i = 0; i < n; ++i)
        control = control || static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f;
    const log_name shown(text, read_count);
    if (n == 0 || n >= SIGNATURE_COMPATIBLE_SIZE || memchr(text, '\n', n) != nullptr) {
        uplog_write("'%s' holds no product name of 1 to %d bytes on one line: '%s'\n",
                    COMPATIBLE_FILE, static_cast<int>(SIGNATURE_COMPATIBLE_SIZE - 1), shown.text);
        return -1;
    }
    if (control) {
        uplog_write("'%s' holds a product name with a control character: '%s'\n", COMPATIBLE_FILE,
                    shown.text);
        return -1;
    }
    memcpy(trust->product, text, n);
    trust->product_given = true;
    return 0;
}

// The built-in floor: decimal digits for a number that fits 32 bits, then at most one line end;
// nothing else (no sign, no blank, no second line). A missing file is floor 0.
int read_builtin_floor(const policy_folders &folders, image_trust *trust) {
    fd_guard file;
    if (open_floor_file(folders, &file) != 0)
        return -1;
    if (file.fd < 0)
        return 0;
    char text[FLOOR_FILE_MAX];
    const ssize_t size = read_small_file(file.fd, text, sizeof text);
    if (size < 0) {
        uplog_write("can not read '%s' errno %d\n", FLOOR_FILE, errno);
        return -1;
    }
    const size_t read_count = static_cast<size_t>(size);
    size_t n = read_count;
    if (n > 0 && text[n - 1] == '\n')
        --n;
    uint64_t value = 0;
    bool sound = n > 0 && read_count < sizeof text;
    for (size_t i = 0; sound && i < n; ++i) {
        sound = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        sound = sound && value <= UINT32_MAX;
    }
    if (!sound) {
        uplog_write("'%s' holds no security floor of decimal digits (0 to %u) on one line: '%s'\n",
                    FLOOR_FILE, static_cast<unsigned>(UINT32_MAX), log_name{text, read_count}.text);
        return -1;
    }
    trust->builtin_floor = static_cast<uint32_t>(value);
    return 0;
}

// The id only selects a key; the signature is still verified with the whole key. If a key is
// installed twice, the first entry answers. The pointer leads into the array, so it holds only
// while the array does not grow.
const trusted_key *find_key(const image_trust *trust, const unsigned char *id) {
    for (size_t i = 0; i < trust->key_count; ++i)
        if (memcmp(trust->keys[i].id, id, SIGNATURE_KEY_ID_SIZE) == 0)
            return &trust->keys[i];
    return nullptr;
}

// The block's own faults, each with what was found.
void log_block_fault(signature_fault fault, const unsigned char *bytes, size_t count,
                     uint64_t covered) {
    // The longest text, two ten-digit lens in the len case, takes 45 characters.
    char found[96];
    describe_signature_fault(fault, bytes, count,
                             static_cast<uint32_t>(covered - IMAGE_HEADER_SIZE), found,
                             sizeof found);
    switch (fault) {
    case signature_fault::missing:
        uplog_write("no signature block at offset %u: %s\n", static_cast<unsigned>(covered), found);
        break;
    case signature_fault::cut:
        uplog_write("signature block cut short: %s\n", found);
        break;
    case signature_fault::trailing:
        uplog_write("input goes on after the signature block: %s\n", found);
        break;
    default:
        uplog_write("signature block malformed: %s\n", found);
        break;
    }
}

} // namespace

int load_image_trust(image_trust **out) {
    *out = nullptr;
    policy_folders folders;
    if (open_policy_folders(&folders) != 0)
        return -1;
    // A device without keys does not load the library at all.
    if (folders.keys.fd < 0)
        return 0;
    image_trust *trust = static_cast<image_trust *>(calloc(1, sizeof(image_trust)));
    if (trust == nullptr) {
        uplog_write("can not malloc space\n");
        return -1;
    }
    int status = visit_key_files(folders, add_key_file, trust);
    if (status == 0)
        status = read_product(folders, trust);
    if (status == 0)
        status = read_builtin_floor(folders, trust);
    if (status == 0)
        status = read_stored_floor(&trust->stored_floor);
    if (status != 0) {
        free_image_trust(trust);
        return -1;
    }
    *out = trust;
    return 0;
}

void free_image_trust(image_trust *trust) {
    if (trust == nullptr)
        return;
    // Keys and a digest are only ever made with the library open.
    if (trust->lib.handle != nullptr) {
        for (size_t i = 0; i < trust->key_count; ++i)
            trust->lib.EVP_PKEY_free(trust->keys[i].key);
        trust->lib.EVP_MD_CTX_free(trust->digest);
    }
    free(trust->keys);
    close_libcrypto(&trust->lib);
    free(trust);
}

void begin_image_check(image_trust *trust, uint32_t len) {
    if (trust == nullptr)
        return;
    const libcrypto &lib = trust->lib;
    if (trust->digest == nullptr)
        trust->digest = lib.EVP_MD_CTX_new();
    // A context that could not be made or started digests nothing; the
    // verdict then finds the digest unusable.
    if (trust->digest != nullptr &&
        lib.EVP_DigestInit_ex(trust->digest, lib.EVP_sha256(), nullptr) != 1) {
        lib.EVP_MD_CTX_free(trust->digest);
        trust->digest = nullptr;
    }
    trust->covered = IMAGE_HEADER_SIZE + uint64_t{len};
    trust->seen = 0;
    trust->behind = 0;
    trust->child = nullptr;
}

void digest_image_beside(image_trust *trust, digest_child *child, int source, const void *head,
                         size_t taken) {
    if (trust != nullptr &&
        start_digest_child(child, trust->lib, source, trust->covered, head, taken) == 0)
        trust->child = child;
}

void feed_image_check(image_trust *trust, const void *data, size_t count) {
    if (trust == nullptr)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (trust->seen < trust->covered) {
        const uint64_t left = trust->covered - trust->seen;
        const size_t n = left < count ? static_cast<size_t>(left) : count;
        if (trust->child != nullptr)
            feed_digest_child(trust->child, p, n);
        else if (trust->digest != nullptr &&
                 trust->lib.EVP_DigestUpdate(trust->digest, p, n) != 1) {
            trust->lib.EVP_MD_CTX_free(trust->digest);
            trust->digest = nullptr;
        }
        trust->seen += n;
        p += n;
        count -= n;
    }
    if (count == 0)
        return;
    if (trust->behind < SIGNATURE_BLOCK_MAX) {
        const size_t room = SIGNATURE_BLOCK_MAX - trust->behind;
        memcpy(trust->block + trust->behind, p, count < room ? count : room);
    }
    trust->behind = count > SIZE_MAX - trust->behind ? SIZE_MAX : trust->behind + count;
}

int finish_image_check(image_trust *trust) {
    if (trust == nullptr)
        return 0;
    const size_t behind = trust->behind;
    signature_block block{};
    const uint32_t len = static_cast<uint32_t>(trust->covered - IMAGE_HEADER_SIZE);
    trust->passed_version = 0;
    const signature_fault fault = decode_signature_block(trust->block, behind, len, &block);
    if (fault != signature_fault::none) {
        log_block_fault(fault, trust->block, behind, trust->covered);
        return -1;
    }
    char id[2 * SIGNATURE_KEY_ID_SIZE + 1];
    hex_text(block.key_id, SIGNATURE_KEY_ID_SIZE, id);
    const trusted_key *key = find_key(trust, block.key_id);
    if (key == nullptr) {
        uplog_write("signature key %s not installed\n", id);
        return -1;
    }
    const libcrypto &lib = trust->lib;
    md_ctx_guard verify{lib};
    if (verify.ctx == nullptr ||
        lib.EVP_DigestVerifyInit(verify.ctx, nullptr, nullptr, nullptr, key->key) != 1 ||
        lib.EVP_DigestVerify(verify.ctx, block.signature, SIGNATURE_SIG_SIZE, trust->block,
                             signature_block_size(block.version) - SIGNATURE_SIG_SIZE) != 1) {
        uplog_write("signature by key %s does not verify\n", id);
        return -1;
    }
    unsigned char digest[SIGNATURE_DIGEST_SIZE];
    unsigned int digest_size = 0;
    if (trust->child != nullptr) {
        if (finish_digest_child(trust->child, digest) == 0)
            digest_size = SIGNATURE_DIGEST_SIZE;
        trust->child = nullptr;
    } else if (trust->digest == nullptr ||
               lib.EVP_DigestFinal_ex(trust->digest, digest, &digest_size) != 1) {
        digest_size = 0;
    }
    if (digest_size != SIGNATURE_DIGEST_SIZE) {
        uplog_write("can not compute the image digest\n");
        return -1;
    }
    if (memcmp(digest, block.digest, SIGNATURE_DIGEST_SIZE) != 0) {
        char computed[2 * SIGNATURE_DIGEST_SIZE + 1], signed_digest[2 * SIGNATURE_DIGEST_SIZE + 1];
        hex_text(digest, SIGNATURE_DIGEST_SIZE, computed);
        hex_text(block.digest, SIGNATURE_DIGEST_SIZE, signed_digest);
        uplog_write("image digest %s differs from the signed %s\n", computed, signed_digest);
        return -1;
    }
    if (trust->product_given && strcmp(block.compatible, trust->product) != 0) {
        uplog_write("image for product '%s', this device is '%s'\n",
                    log_name{block.compatible}.text, log_name{trust->product}.text);
        return -1;
    }
    // The floor is the greater of the two: the lower floor file of an older root file system
    // does not lower it.
    const uint32_t floor =
        trust->builtin_floor > trust->stored_floor ? trust->builtin_floor : trust->stored_floor;
    if (block.security_version < floor) {
        uplog_write("image security version %u is below the floor %u (built-in %u, stored %u)\n",
                    block.security_version, floor, trust->builtin_floor, trust->stored_floor);
        return -1;
    }
    trust->passed_version = block.security_version;
    uplog_write("signature ok, key %s\n", id);
    return 0;
}

uint32_t checked_security_version(const image_trust *trust) {
    return trust == nullptr ? 0 : trust->passed_version;
}
