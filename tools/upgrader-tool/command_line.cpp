/*
 * Turns command-line input into the state the commands work with, and their results into output.
 * add_device_options ties the options to the fields of a device_options, which must therefore
 * outlive the parse; load_device runs after it and sets given only once the layout has been read.
 * Output goes to an aside file that is committed after a complete write.
 */
#include "command_line.h"

#include <cinttypes>
#include <cstdio>

#include "files.h"

std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped as well, so a name that really contains the text \x41 comes out
        // as \x5cx41 and cannot be mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

void print_json(const nlohmann::json &value) {
    // With the default handler dump throws on invalid UTF-8; replace puts U+FFFD there instead.
    std::string text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    printf("%s\n", text.c_str());
}

int write_output(const std::string &output, const void *data, size_t size) {
    aside_file out;
    if (!open_aside(output, &out))
        return EXIT_REFUSED;
    if (fwrite(data, 1, size, out.file) != size) {
        complain("%s: write failed", output.c_str());
        return EXIT_REFUSED;
    }
    return commit_aside(&out) ? 0 : EXIT_REFUSED;
}

void add_device_options(CLI::App *command, device_options *device) {
    command
        ->add_option("--device", device->mtd_file,
                     "the device's /proc/mtd text (cat /proc/mtd on it): the image must fit "
                     "\"firmware\" and every compressed entry name a partition it has, the text "
                     "read as the device reads it")
        ->type_name("MTD-FILE");
    command
        ->add_option("--mounts", device->mounts_file,
                     "with --device, the device's /proc/mounts text: every compressed entry's "
                     "partition must be mounted from its own /dev/mtdblockN")
        ->type_name("MOUNTS-FILE");
    command
        ->add_option("--bad-blocks", device->bad_blocks,
                     "with --device, the blocks of \"firmware\" kept free for bad ones "
                     "(default: 20 in 1024, rounded up, the share NAND datasheets allow)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
}

int load_device(device_options *device) {
    if (device->mtd_file.empty()) {
        // bad_blocks starts at -1, so an explicit 0 counts as given.
        if (!device->mounts_file.empty() || device->bad_blocks >= 0) {
            complain("--mounts and --bad-blocks need --device");
            return EXIT_USAGE;
        }
        return 0;
    }
    if (!read_device_layout(device->mtd_file, device->mounts_file, &device->layout))
        return EXIT_REFUSED;
    device->given = true;
    return 0;
}
