#include "image_sign_command.h"

#include <cinttypes>
#include <cstring>

#include "files.h"
#include "image/image.h"
#include "image/signature.h"
#include "image_sign.h"

namespace {

constexpr int EXIT_REFUSED_SIGN = 1;
constexpr int EXIT_USAGE_SIGN = 2;

bool write_file(const std::string &path, const unsigned char *data, size_t size) {
    aside_file out;
    if (!open_aside(path, &out))
        return false;
    if (fwrite(data, 1, size, out.file) != size) {
        complain("%s: write failed: %s", path == "-" ? "standard output" : path.c_str(),
                 strerror(errno));
        return false;
    }
    return commit_aside(&out);
}

} // namespace

void add_image_sign(CLI::App *image, image_sign_command *command) {
    CLI::App *sign = image->add_subcommand(
        "sign", "append the signature block behind an image's checksummed bytes (replacing one "
                "it has): with a private key, or with a signature made elsewhere");
    command->app = sign;
    sign->add_option("FILE", command->file, "the image, signed in place without -o")
        ->type_name("FILE")
        ->required();
    sign->add_option("-o,--output", command->output,
                     "the signed image (or with --print-message the message) into FILE instead "
                     "('-': standard output)")
        ->type_name("FILE");
    CLI::Option *key =
        sign->add_option("-k,--key", command->key,
                         "the Ed25519 private key in PEM (openssl genpkey -algorithm ed25519)")
            ->type_name("PRIVATE.pem");
    sign->add_option("--compatible", command->compatible,
                     "the product name the image is made for (at most 63 bytes; default none): "
                     "a device whose /etc/upgrader/compatible names another refuses it")
        ->type_name("NAME");
    CLI::Option *pubkey =
        sign->add_option("--pubkey", command->pubkey,
                         "the public key in PEM (openssl pkey -pubout) of the key that signs "
                         "elsewhere, for --print-message and --signature")
            ->type_name("PUBLIC.pem");
    CLI::Option *message =
        sign->add_flag("--print-message", command->print_message,
                       "write the 120 bytes to be signed (to standard output, or -o) and change "
                       "nothing: sign them elsewhere, e.g. openssl pkeyutl -sign -rawin")
            ->excludes(key);
    sign->add_option("--signature", command->signature,
                     "attach the 64-byte Ed25519 signature in FILE, made over the message of "
                     "--print-message; checked with --pubkey before anything is written")
        ->type_name("SIG")
        ->excludes(key)
        ->excludes(message)
        ->needs(pubkey);
}

int run_image_sign(const image_sign_command &c) {
    if (c.key.empty() && c.pubkey.empty()) {
        complain("image sign: give --key, or --pubkey with --print-message or --signature");
        return EXIT_USAGE_SIGN;
    }
    if (!c.pubkey.empty() && !c.print_message && c.signature.empty()) {
        complain("image sign: --pubkey goes with --print-message or --signature");
        return EXIT_USAGE_SIGN;
    }
    if (!check_compatible(c.compatible))
        return EXIT_USAGE_SIGN;
    ed25519_key key;
    if (!read_ed25519_key(c.key.empty() ? c.pubkey : c.key, !c.key.empty(), &key))
        return EXIT_REFUSED_SIGN;

    std::vector<unsigned char> bytes;
    if (!read_whole(c.file, &bytes))
        return EXIT_REFUSED_SIGN;
    const std::string name = shown_name(c.file);
    if (bytes.size() < IMAGE_HEADER_SIZE ||
        decode_image_header(bytes.data()).mask != IMAGE_MASK) {
        complain("%s: not an image: no header with the image mask", name.c_str());
        return EXIT_REFUSED_SIGN;
    }
    const image_header header = decode_image_header(bytes.data());
    const uint64_t covered = IMAGE_HEADER_SIZE + uint64_t{header.len};
    if (covered > bytes.size()) {
        complain("%s: len %" PRIu32 " reaches past the end of the file (%zu bytes)", name.c_str(),
                 header.len, bytes.size());
        return EXIT_REFUSED_SIGN;
    }
    // What follows the checksummed bytes: nothing, or a block that the new one replaces.
    const signature_report old = inspect_signature(bytes.data(), bytes.size());
    if (old.behind != 0 && old.fault == signature_fault::missing) {
        complain("%s: the %zu bytes behind the checksummed ones (offset %" PRIu64
                 ") are not a signature block; a signed image ends with its block",
                 name.c_str(), old.behind, covered);
        return EXIT_REFUSED_SIGN;
    }
    if (old.behind > SIGNATURE_BLOCK_SIZE) {
        complain("%s: %zu bytes follow the signature block at offset %" PRIu64
                 "; a signed image ends with its block",
                 name.c_str(), old.behind - SIGNATURE_BLOCK_SIZE, covered);
        return EXIT_REFUSED_SIGN;
    }
    bytes.resize(static_cast<size_t>(covered));

    signature_block block;
    if (!make_signature_block(bytes.data(), bytes.size(), key, c.compatible, &block))
        return EXIT_REFUSED_SIGN;
    unsigned char encoded[SIGNATURE_BLOCK_SIZE];
    if (c.print_message) {
        encode_signature_block(block, encoded);
        return write_file(c.output.empty() ? "-" : c.output, encoded, SIGNATURE_MESSAGE_SIZE)
                   ? 0
                   : EXIT_REFUSED_SIGN;
    }
    if (!c.signature.empty()) {
        std::vector<unsigned char> signature;
        if (!read_whole(c.signature, &signature))
            return EXIT_REFUSED_SIGN;
        if (signature.size() != SIGNATURE_SIG_SIZE) {
            complain("%s: %zu bytes, not a %zu-byte Ed25519 signature",
                     shown_name(c.signature).c_str(), signature.size(), SIGNATURE_SIG_SIZE);
            return EXIT_REFUSED_SIGN;
        }
        memcpy(block.signature, signature.data(), SIGNATURE_SIG_SIZE);
        if (!signature_verifies(key, block)) {
            complain("%s: does not verify with %s over the message of %s%s%s",
                     shown_name(c.signature).c_str(), c.pubkey.c_str(), name.c_str(),
                     c.compatible.empty() ? "" : " for ", c.compatible.c_str());
            return EXIT_REFUSED_SIGN;
        }
    } else if (!sign_signature_block(key, &block)) {
        return EXIT_REFUSED_SIGN;
    }
    encode_signature_block(block, encoded);
    bytes.insert(bytes.end(), encoded, encoded + sizeof encoded);
    return write_file(c.output.empty() ? c.file : c.output, bytes.data(), bytes.size())
               ? 0
               : EXIT_REFUSED_SIGN;
}
