// image sign: the signature block appended to an image (in place, or into another file), made
// with a private key here or with a signature made elsewhere (an HSM, an offline host).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

struct image_sign_command {
    CLI::App *app = nullptr;
    std::string file, output, key, pubkey, signature, compatible;
    bool print_message = false;
};

void add_image_sign(CLI::App *image, image_sign_command *command);
int run_image_sign(const image_sign_command &command);
