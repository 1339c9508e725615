// nv decode and nv encode: NV backup streams as "fota" holds them, and their listings.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

struct nv_decode_command {
    CLI::App *app = nullptr;
    std::string file = "-";
    size_t page_size = 0;
    bool as_json = false;
};

void add_nv_decode(CLI::App *app, nv_decode_command *command);
int run_nv_decode(const nv_decode_command &command);

struct nv_encode_command {
    CLI::App *app = nullptr;
    std::string file = "-", output = "-";
    bool no_trailer = false;
};

void add_nv_encode(CLI::App *app, nv_encode_command *command);
int run_nv_encode(const nv_encode_command &command);
