// image sign: the signature block appended to an image (in place, or into another file), made
// with a private key here or with a signature made elsewhere (an HSM, an offline host). Also
// the signature's part in image create (--sign), image inspect and image verify (--key).
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "image_create.h"
#include "image_sign.h"

struct image_sign_command {
    CLI::App *app = nullptr;
    std::string file, output, key, passin, pubkey, signature, compatible, security_version;
    bool print_message = false;
};

void add_image_sign(CLI::App *app, image_sign_command *command);
int run_image_sign(const image_sign_command &command);

// image create --sign PRIVATE.pem [--passin SOURCE] [--compatible NAME] [--security-version N].
struct create_signing {
    std::string key_file, passin, compatible, security_version;
    ed25519_key key;
};
void add_create_signing(CLI::App *create, create_signing *signing);
// Reads the key into *signing and points the options at it. 0, or the exit status.
int load_create_signing(const CLI::App *create, create_signing *signing, create_options *options);

// image inspect: the block's fields, not checked (no key).
void print_signature_report(const signature_report &report);
nlohmann::json signature_report_json(const signature_report &report);

// image verify --key PUBLIC.pem... [--compatible NAME] [--floor N]: the device's keys, product
// name and security floor.
struct signature_options {
    std::vector<std::string> key_files;
    std::string compatible, floor;
    CLI::Option *compatible_option = nullptr;
    CLI::Option *floor_option = nullptr;
};
void add_signature_options(CLI::App *verify, signature_options *options);
// The signature's part of verify's line into *line ("" for an unsigned image checked without
// keys). 0, or the exit status with the device's reason said.
int verify_signature(const std::vector<unsigned char> &bytes, const std::string &name,
                     const signature_options &options, std::string *line);
