#include "image_sign_command.h"

#include <cinttypes>
#include <cstring>

#include "command_line.h"
#include "files.h"
#include "image/image.h"
#include "image/signature.h"
#include "image_check.h"

using json = nlohmann::json;

namespace {

// Why a signature made elsewhere may not verify: the message names the product, so a
// --compatible given to --print-message and not here (or here and not there) makes another
// message. With a name given here, the message without one is tried.
std::string mismatch_hint(const ed25519_key &key, const signature_block &block,
                          const std::string &compatible) {
    if (!compatible.empty()) {
        signature_block unnamed = block;
        memset(unnamed.compatible, 0, sizeof unnamed.compatible);
        if (signature_verifies(key, unnamed))
            return ", but does over the message for no product: the message was printed without "
                   "--compatible; give --print-message and --signature the same --compatible";
    }
    return " (a product-name mismatch? --print-message and --signature must be given the same "
           "--compatible)";
}

} // namespace

void add_image_sign(CLI::App *sign, image_sign_command *command) {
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
    sign->add_option("--passin", command->passin,
                     "the passphrase of an encrypted --key, as OpenSSL takes it: pass:TEXT, "
                     "env:VAR, file:PATH (its first line) or fd:N")
        ->type_name("SOURCE");
    sign->add_option("--compatible", command->compatible,
                     "the product name the image is made for (at most 63 bytes; default none): "
                     "a device whose /etc/upgrader/compatible names another refuses it")
        ->type_name("NAME");
    sign->add_option("--security-version", command->security_version,
                     "the release's security version, 0 to 4294967295, in a version 2 block: a "
                     "device whose floor is above it refuses the image (default: a version 1 "
                     "block, security version 0, which upgraders from before the counter take)")
        ->type_name("N");
    CLI::Option *pubkey =
        sign->add_option("--pubkey", command->pubkey,
                         "the public key in PEM (openssl pkey -pubout) of the key that signs "
                         "elsewhere, for --print-message and --signature")
            ->type_name("PUBLIC.pem");
    CLI::Option *message =
        sign->add_flag("--print-message", command->print_message,
                       "write the bytes to be signed (120, or 124 with --security-version; to "
                       "standard output, or -o) and change nothing: sign them elsewhere, e.g. "
                       "openssl pkeyutl -sign -rawin")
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
        return EXIT_USAGE;
    }
    if (c.key.empty() && c.app->count("--passin") > 0) {
        complain("image sign: --passin goes with --key");
        return EXIT_USAGE;
    }
    if (!c.pubkey.empty() && !c.print_message && c.signature.empty()) {
        complain("image sign: --pubkey goes with --print-message or --signature");
        return EXIT_USAGE;
    }
    if (!check_compatible(c.compatible, c.app->count("--compatible") > 0))
        return EXIT_USAGE;
    block_fields fields;
    fields.compatible = c.compatible;
    fields.versioned = c.app->count("--security-version") > 0;
    if (fields.versioned &&
        !parse_security_version(c.security_version, "--security-version", &fields.security_version))
        return EXIT_USAGE;
    std::string passphrase;
    if (c.app->count("--passin") > 0) {
        if (int status = read_passphrase(c.passin, &passphrase); status != 0)
            return status;
    }
    ed25519_key key;
    if (!read_ed25519_key(c.key.empty() ? c.pubkey : c.key, !c.key.empty(), &key,
                          c.app->count("--passin") == 0 ? nullptr : &passphrase))
        return EXIT_REFUSED;

    std::vector<unsigned char> bytes;
    if (!read_whole(c.file, &bytes))
        return EXIT_REFUSED;
    const std::string name = shown_name(c.file);
    if (bytes.size() < IMAGE_HEADER_SIZE || decode_image_header(bytes.data()).mask != IMAGE_MASK) {
        complain("%s: not an image: no header with the image mask", name.c_str());
        return EXIT_REFUSED;
    }
    const image_header header = decode_image_header(bytes.data());
    const uint64_t covered = IMAGE_HEADER_SIZE + uint64_t{header.len};
    if (covered > bytes.size()) {
        complain("%s: len %" PRIu32 " reaches past the end of the file (%zu bytes)", name.c_str(),
                 header.len, bytes.size());
        return EXIT_REFUSED;
    }
    // An entry the device would not unpack, since the checksum and the signature do not cover
    // it, is not signed. The table is walked to its end, whatever the page size.
    const image_report walked = inspect_image(bytes.data(), bytes.size(), bytes.size(), false);
    if (!walked.uncovered.empty()) {
        complain("%s: %s", name.c_str(), walked.uncovered.c_str());
        return EXIT_REFUSED;
    }
    // What follows the checksummed bytes: nothing, or a block that the new one replaces.
    const signature_report old = inspect_signature(bytes.data(), bytes.size());
    if (old.behind != 0 && old.fault == signature_fault::missing) {
        complain("%s: the %zu bytes behind the checksummed ones (offset %" PRIu64
                 ") are not a signature block; a signed image ends with its block",
                 name.c_str(), old.behind, covered);
        return EXIT_REFUSED;
    }
    const size_t own = signature_block_extent(bytes.data() + covered, old.behind);
    if (old.behind > own) {
        complain("%s: %zu bytes follow the signature block at offset %" PRIu64
                 "; a signed image ends with its block",
                 name.c_str(), old.behind - own, covered);
        return EXIT_REFUSED;
    }
    bytes.resize(static_cast<size_t>(covered));

    signature_block block;
    if (!make_signature_block(bytes.data(), bytes.size(), key, fields, &block))
        return EXIT_REFUSED;
    unsigned char encoded[SIGNATURE_BLOCK_MAX];
    if (c.print_message) {
        const size_t size = encode_signature_block(block, encoded);
        return write_output(c.output.empty() ? "-" : c.output, encoded, size - SIGNATURE_SIG_SIZE);
    }
    if (!c.signature.empty()) {
        std::vector<unsigned char> signature;
        if (!read_whole(c.signature, &signature, KEY_FILE_MAX, "a signature file"))
            return EXIT_REFUSED;
        if (signature.size() != SIGNATURE_SIG_SIZE) {
            complain("%s: %zu bytes, not a %zu-byte Ed25519 signature",
                     shown_name(c.signature).c_str(), signature.size(), SIGNATURE_SIG_SIZE);
            return EXIT_REFUSED;
        }
        memcpy(block.signature, signature.data(), SIGNATURE_SIG_SIZE);
        if (!signature_verifies(key, block)) {
            complain("%s: does not verify with %s over the message of %s%s%s%s",
                     shown_name(c.signature).c_str(), c.pubkey.c_str(), name.c_str(),
                     c.compatible.empty() ? "" : " for ", c.compatible.c_str(),
                     mismatch_hint(key, block, c.compatible).c_str());
            return EXIT_REFUSED;
        }
    } else if (!sign_signature_block(key, &block)) {
        return EXIT_REFUSED;
    }
    const size_t size = encode_signature_block(block, encoded);
    bytes.insert(bytes.end(), encoded, encoded + size);
    return write_output(c.output.empty() ? c.file : c.output, bytes.data(), bytes.size());
}

void add_create_signing(CLI::App *create, create_signing *signing) {
    create
        ->add_option("--sign", signing->key_file,
                     "sign the image as it is written, with this Ed25519 private key in PEM "
                     "(as image sign does)")
        ->type_name("PRIVATE.pem");
    create
        ->add_option("--passin", signing->passin,
                     "with --sign, the passphrase of an encrypted key (as image sign takes it)")
        ->type_name("SOURCE");
    create
        ->add_option("--compatible", signing->compatible,
                     "with --sign, the product name the image is made for (at most 63 bytes)")
        ->type_name("NAME");
    create
        ->add_option("--security-version", signing->security_version,
                     "with --sign, the release's security version in a version 2 block (as "
                     "image sign does)")
        ->type_name("N");
}

int load_create_signing(const CLI::App *create, create_signing *signing, create_options *options) {
    const bool versioned = create->count("--security-version") > 0;
    if (signing->key_file.empty()) {
        if (create->count("--compatible") == 0 && !versioned && create->count("--passin") == 0)
            return 0;
        complain("%s goes with --sign", versioned                       ? "--security-version"
                                        : create->count("--passin") > 0 ? "--passin"
                                                                        : "--compatible");
        return EXIT_USAGE;
    }
    if (!check_compatible(signing->compatible, create->count("--compatible") > 0))
        return EXIT_USAGE;
    block_fields fields;
    fields.compatible = signing->compatible;
    fields.versioned = versioned;
    if (versioned && !parse_security_version(signing->security_version, "--security-version",
                                             &fields.security_version))
        return EXIT_USAGE;
    std::string passphrase;
    if (create->count("--passin") > 0) {
        if (int status = read_passphrase(signing->passin, &passphrase); status != 0)
            return status;
    }
    if (!read_ed25519_key(signing->key_file, true, &signing->key,
                          create->count("--passin") == 0 ? nullptr : &passphrase))
        return EXIT_REFUSED;
    options->sign_key = &signing->key;
    options->signed_fields = fields;
    return 0;
}

// The signature block's fields; no key here, so the signature itself is not checked.
void print_signature_report(const signature_report &s) {
    if (!s.applicable)
        return;
    // The same line for an image and a dump of "firmware", whose padding follows the image.
    if (s.fault == signature_fault::missing) {
        printf("signature   none\n");
        return;
    }
    if (s.fault == signature_fault::cut) {
        printf("signature   offset %" PRIu64 ": cut short, %s\n", s.at, s.fault_text.c_str());
        return;
    }
    if (s.fault == signature_fault::version) {
        printf("signature   offset %" PRIu64 ": %s, a layout no upgrader reads\n", s.at,
               s.fault_text.c_str());
        return;
    }
    char id[2 * SIGNATURE_KEY_ID_SIZE + 1], digest[2 * SIGNATURE_DIGEST_SIZE + 1],
        signature[2 * SIGNATURE_SIG_SIZE + 1];
    hex_text(s.block.key_id, SIGNATURE_KEY_ID_SIZE, id);
    hex_text(s.block.digest, SIGNATURE_DIGEST_SIZE, digest);
    hex_text(s.block.signature, SIGNATURE_SIG_SIZE, signature);
    printf("signature   offset %" PRIu64 ", %zu bytes, version %u, algorithm %u%s: %s\n", s.at,
           signature_block_size(s.block.version), s.block.version, s.block.algorithm,
           s.block.algorithm == SIGNATURE_ED25519 ? " (ed25519)" : "",
           s.fault == signature_fault::none ? "sound, not checked (no key here)"
                                            : s.fault_text.c_str());
    printf("  key id    %s\n", id);
    printf("  compatible '%s'\n",
           printable(std::string(s.block.compatible,
                                 strnlen(s.block.compatible, SIGNATURE_COMPATIBLE_SIZE)))
               .c_str());
    printf("  digest    %s (%s)\n", digest, s.digest_ok ? "the image's" : "not the image's");
    if (s.block.version == SIGNATURE_VERSION_1)
        printf("  security  0 (a version 1 block carries no security version)\n");
    else
        printf("  security  %" PRIu32 "\n", s.block.security_version);
    printf("  signature %s\n", signature);
    if (s.padding > 0)
        printf("  then      %zu bytes of padding (a dump of \"firmware\")\n", s.padding);
}

json signature_report_json(const signature_report &s) {
    json out = {{"offset", s.at},
                {"present", s.fault != signature_fault::missing},
                {"sound", s.fault == signature_fault::none}};
    if (s.fault != signature_fault::none)
        out["fault"] = s.fault_text;
    if (s.fault == signature_fault::missing || s.fault == signature_fault::cut ||
        s.fault == signature_fault::version)
        return out;
    char id[2 * SIGNATURE_KEY_ID_SIZE + 1], digest[2 * SIGNATURE_DIGEST_SIZE + 1],
        signature[2 * SIGNATURE_SIG_SIZE + 1];
    hex_text(s.block.key_id, SIGNATURE_KEY_ID_SIZE, id);
    hex_text(s.block.digest, SIGNATURE_DIGEST_SIZE, digest);
    hex_text(s.block.signature, SIGNATURE_SIG_SIZE, signature);
    out["version"] = s.block.version;
    out["algorithm"] =
        s.block.algorithm == SIGNATURE_ED25519 ? json("ed25519") : json(s.block.algorithm);
    out["key_id"] = id;
    out["compatible"] =
        std::string(s.block.compatible, strnlen(s.block.compatible, SIGNATURE_COMPATIBLE_SIZE));
    out["digest"] = digest;
    out["digest_ok"] = s.digest_ok;
    out["security_version"] = s.block.security_version;
    out["signature"] = signature;
    out["padding"] = s.padding;
    return out;
}

void add_signature_options(CLI::App *verify, signature_options *options) {
    verify
        ->add_option("--key", options->key_files,
                     "check the signature block as a device with these Ed25519 public keys in "
                     "PEM does (repeat for several; any of them may have signed)")
        ->type_name("PUBLIC.pem")
        ->allow_extra_args(false);
    options->compatible_option =
        verify
            ->add_option("--compatible", options->compatible,
                         "with --key, the device's product name: the block must carry it")
            ->type_name("NAME");
    options->floor_option =
        verify
            ->add_option("--floor", options->floor,
                         "with --key, the device's security floor (the greater of its floor "
                         "file and its stored floor): the block's security version must reach "
                         "it (a version 1 block has 0)")
            ->type_name("N");
}

int verify_signature(const std::vector<unsigned char> &bytes, const std::string &name,
                     const signature_options &options, std::string *line) {
    const bool compatible_given = options.compatible_option->count() > 0;
    if (compatible_given && options.key_files.empty()) {
        complain("--compatible goes with --key");
        return EXIT_USAGE;
    }
    if (compatible_given && !check_compatible(options.compatible, true))
        return EXIT_USAGE;
    const bool floor_given = options.floor_option->count() > 0;
    if (floor_given && options.key_files.empty()) {
        complain("--floor goes with --key");
        return EXIT_USAGE;
    }
    uint32_t floor = 0;
    if (floor_given && !parse_security_version(options.floor, "--floor", &floor))
        return EXIT_USAGE;
    std::vector<ed25519_key> keys(options.key_files.size());
    for (size_t i = 0; i < keys.size(); ++i)
        if (!read_ed25519_key(options.key_files[i], false, &keys[i]))
            return EXIT_REFUSED;
    const signature_report s = inspect_signature(bytes.data(), bytes.size());
    // An unsigned image checked without keys is reported as before signatures existed.
    line->clear();
    if (!keys.empty()) {
        const ed25519_key *signer = nullptr;
        std::string fault =
            check_signature(s, keys, compatible_given ? &options.compatible : nullptr,
                            floor_given ? &floor : nullptr, &signer);
        if (!fault.empty()) {
            complain("%s: offset %" PRIu64 ": %s", name.c_str(), s.at, fault.c_str());
            return EXIT_REFUSED;
        }
        char id[2 * SIGNATURE_KEY_ID_SIZE + 1];
        hex_text(s.block.key_id, SIGNATURE_KEY_ID_SIZE, id);
        *line = std::string("; signed by key ") + id + " (" + printable(signer->path) + ")" +
                (compatible_given ? " for '" + printable(options.compatible) + "'" : "") +
                ", security version " + std::to_string(s.block.security_version) +
                (floor_given ? " (floor " + std::to_string(floor) + ")" : "");
    } else if (s.fault != signature_fault::missing) {
        *line = "; signature block present, not checked (no --key)";
    }
    // The padding as inspect counts it: behind len, less the block of a signed dump.
    if (s.padding > 0)
        *line += ", then " + std::to_string(s.padding) + " bytes of padding" +
                 (s.padding < s.behind
                      ? " behind the " + std::to_string(s.behind - s.padding) + "-byte block"
                      : "");
    return 0;
}
