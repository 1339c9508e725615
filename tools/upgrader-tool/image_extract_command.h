// image extract: one entry's payload, as it is into a file or unpacked into a folder.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

struct image_extract_command {
    CLI::App *app = nullptr;
    std::string file = "-", entry, output, folder;
    size_t page_size = 2048;
    bool root_fs = false;
};

void add_image_extract(CLI::App *app, image_extract_command *command);
int run_image_extract(const image_extract_command &command);
