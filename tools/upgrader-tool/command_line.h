// What every command of upgrader-tool shares: the exit statuses, names as text, JSON output,
// writing an output file and the options that describe the device an image is meant for.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "device_layout.h"

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// Bytes of a name or path as text: printable ASCII as it is, anything else as \xNN.
std::string printable(const std::string &text);

void print_json(const nlohmann::json &value);

// Writes SIZE bytes at DATA to OUTPUT ('-': standard output) aside and renames them into place.
// 0, or EXIT_REFUSED with a message.
int write_output(const std::string &output, const void *data, size_t size);

// The device the image is meant for: --device, --mounts and --bad-blocks of create and verify.
struct device_options {
    std::string mtd_file, mounts_file;
    int64_t bad_blocks = -1;
    device_layout layout;
    bool given = false;
};

void add_device_options(CLI::App *command, device_options *device);

// Reads the device's files. The exit status on failure, 0 otherwise.
int load_device(device_options *device);
