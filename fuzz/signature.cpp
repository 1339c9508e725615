// The signature block's decoder and the reading of the device's key folder.
//
// Input: one byte of flags (bits 0-1: the number of key files, bit 2: a
// product name file, bit 3: a file beside the keys whose name does not end
// in ".pem", bit 4: the len the block is checked against is the one the
// block carries, else 100), then parts, each a 2-byte little-endian length
// and that many bytes (cut at the end of the input): the bytes behind an
// image's checksummed ones, each key file, the product name file.
//
// The decoder: a block it takes is exactly SIGNATURE_BLOCK_SIZE bytes that
// encode back to themselves; "missing" is nothing there or bytes that do not
// start like the magic, "cut" the magic's start and too few bytes; the text
// that says what was found is always terminated. The key folder: one without a
// ".pem" file refuses every image; otherwise the policy loads exactly when every
// ".pem" file is an Ed25519 public key in PEM under 4 KiB (OpenSSL's own reading
// is the model) and the product name, when given, is one line of 1 to 63 bytes
// without a control character; a refusal logs one line. A loaded policy then judges the block
// behind an image of len zero bytes: it passes only a sound block, and logs one line.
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
    FUZZ_CHECK((fault == signature_fault::cut) ==
               (magic_start && behind.size() < SIGNATURE_BLOCK_SIZE));
    if (fault == signature_fault::none || fault == signature_fault::trailing) {
        FUZZ_CHECK((fault == signature_fault::none) == (behind.size() == SIGNATURE_BLOCK_SIZE));
        unsigned char again[SIGNATURE_BLOCK_SIZE];
        encode_signature_block(block, again);
        FUZZ_CHECK(memcmp(again, bytes, SIGNATURE_BLOCK_SIZE) == 0);
        FUZZ_CHECK(block.len == len && block.version == SIGNATURE_VERSION);
    }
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    std::vector<std::string> parts;
    for (size_t at = 1; at < size && parts.size() < 5;) {
        size_t n = data[at];
        if (at + 1 < size)
            n |= size_t{data[at + 1]} << 8;
        at += 2;
        n = at < size ? std::min(n, size - at) : 0;
        parts.emplace_back(reinterpret_cast<const char *>(data) + std::min(at, size), n);
        at += n;
    }
    parts.resize(5);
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

    unlink(g_log.c_str());
    image_trust_guard trust;
    const int loaded = load_image_trust(&trust.trust);
    const std::string logged = kd::log_text();
    if (key_files != 0 && keys_sound && (!product_given || is_product_name(parts[4]))) {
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
        FUZZ_CHECK(verdict == -1 || sound);
        FUZZ_CHECK(lines_of(kd::log_text()) == 1);
    }
    return 0;
}
