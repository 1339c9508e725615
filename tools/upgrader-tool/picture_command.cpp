/*
 * Renders one display picture, read from a file or drawn from a built-in text, as a PNG. Both
 * sources end up as the same kind of byte buffer, so one decoder and one set of checks serve them.
 * The output is opened only after the picture has been decoded and its scaled size accepted, and
 * committed only once the PNG is written.
 */
#include "picture_command.h"

#include <cstdint>
#include <vector>

#include "command_line.h"
#include "files.h"
#include "nv/lcd.h"
#include "picture.h"

namespace {

int render_command(const std::string &file, const std::string &builtin, const std::string &output,
                   unsigned scale, bool stretch) {
    std::vector<unsigned char> bytes;
    std::string name = builtin.empty() ? printable(shown_name(file)) : "gImage_" + builtin;
    if (!builtin.empty()) {
        // The restore's result pictures, drawn as the device binary draws them.
        lcd_picture frame;
        // Any name other than "100" draws the failure picture, so this relies on the parser
        // admitting just the two names.
        lcd_draw_text(builtin == "100" ? gImage_100 : gImage_failed, &frame);
        // The struct's own bytes stand in for a file's contents, so its layout must match the
        // header and pixels that the decoder reads.
        const unsigned char *data = reinterpret_cast<const unsigned char *>(&frame);
        bytes.assign(data, data + sizeof frame);
    } else if (!read_whole(file, &bytes)) {
        return EXIT_REFUSED;
    }
    grey_picture picture;
    size_t fault_at = 0;
    std::string fault;
    if (!decode_picture(bytes.data(), bytes.size(), &picture, &fault_at, &fault)) {
        complain("%s: offset %zu: %s", name.c_str(), fault_at, fault.c_str());
        return EXIT_REFUSED;
    }
    // The product is taken in 64 bits so that it cannot wrap past the check. At scale 64 a width
    // of 1023 gives 65472 and passes, while 1024 gives 65536 and is refused.
    if (static_cast<uint64_t>(picture.width) * scale > 65535 ||
        static_cast<uint64_t>(picture.height) * scale > 65535) {
        complain("%s: %u x %u pixels scaled by %u are too large for a PNG file here", name.c_str(),
                 picture.width, picture.height, scale);
        return EXIT_REFUSED;
    }
    if (stretch)
        stretch_contrast(&picture);
    aside_file out;
    if (!open_aside(output, &out))
        return EXIT_REFUSED;
    if (!write_png(picture, scale, out.file)) {
        complain("%s: cannot write the PNG file", output.c_str());
        return EXIT_REFUSED;
    }
    return commit_aside(&out) ? 0 : EXIT_REFUSED;
}

} // namespace

void add_picture_render(CLI::App *render, picture_render_command *command) {
    command->app = render;
    render->add_option("FILE", command->file, "the picture ('-': standard input)")
        ->type_name("FILE");
    render
        ->add_option("-b,--builtin", command->builtin,
                     "instead of FILE, a picture of the device binary: 100 (gImage_100, "
                     "success) or failed (gImage_failed)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"100", "failed"}));
    render->add_option("-o,--output", command->output, "the PNG file ('-': standard output)")
        ->type_name("FILE")
        ->required();
    // The range keeps out 0, which would leave no pixels to draw.
    render->add_option("-s,--scale", command->scale, "draw each pixel as an N x N square")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    render->add_flag("--stretch", command->stretch,
                     "draw the darkest value present black and the lightest white (pictures "
                     "of the values 0 and 1 are near black otherwise)");
}

int run_picture_render(const picture_render_command &command) {
    // The two tests are equal when both sources are given or neither is, so exactly one must be
    // set. FILE has no default here, so standard input needs an explicit "-".
    if (command.file.empty() == command.builtin.empty()) {
        complain("picture render: give either FILE or --builtin");
        return EXIT_USAGE;
    }
    return render_command(command.file, command.builtin, command.output, command.scale,
                          command.stretch);
}
