// image inspect and image verify: what an image (or a raw dump of "firmware") holds, and whether
// the device would take it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

#include "command_line.h"
#include "image_sign_command.h"

struct image_inspect_command {
    CLI::App *app = nullptr;
    std::string file = "-";
    size_t page_size = 2048;
    bool as_json = false, no_list = false;
};

void add_image_inspect(CLI::App *app, image_inspect_command *command);
int run_image_inspect(const image_inspect_command &command);

struct image_verify_command {
    CLI::App *app = nullptr;
    std::string file = "-";
    size_t page_size = 2048;
    device_options device;
    signature_options signature;
};

void add_image_verify(CLI::App *app, image_verify_command *command);
int run_image_verify(image_verify_command *command);
