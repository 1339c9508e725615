// image create: an image from partition payloads.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "command_line.h"
#include "image_create.h"
#include "image_sign_command.h"

struct image_create_command {
    CLI::App *app = nullptr;
    create_options options;
    std::vector<std::string> entry_args, test_entry_args;
    std::string manifest, devtable;
    // the test options, parsed after the command line
    std::string test_size, test_seed, test_mask, test_len, test_len_delta, test_crc;
    device_options device;
    create_signing signing;
};

void add_image_create(CLI::App *app, image_create_command *command);
int run_image_create(image_create_command *command);
