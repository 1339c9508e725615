// upgrader-tool: builds firmware images for the upgrader, looks inside images, NV backup
// streams and display pictures. Exit status 0 on success, 1 when the input is refused or an
// output cannot be written, 2 for a bad command line. Each command family has its own file;
// main only puts them together into one command line.
#include <CLI/CLI.hpp>

#include "command_line.h"
#include "files.h"
#include "image_create_command.h"
#include "image_extract_command.h"
#include "image_inspect_command.h"
#include "image_sign_command.h"
#include "nv_commands.h"
#include "picture_command.h"

namespace {

// "image creat": the word, and the subcommands there are.
int unknown_subcommand(const CLI::App *group, const std::string &word) {
    std::string names;
    for (const CLI::App *sub : group->get_subcommands({}))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    std::string path = group->get_parent() == nullptr ? "" : group->get_name() + ": ";
    complain("%sunknown subcommand '%s': the subcommands are %s (see --help)", path.c_str(),
             printable(word).c_str(), names.c_str());
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"upgrader-tool: builds and inspects firmware images, NV backup streams and "
                 "display pictures of the upgrader"};
    app.set_version_flag("--version", UPGRADER_VERSION);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success; 1 the input is refused (the reason names the file and "
               "the offset) or an output cannot be written; 2 a bad command line.\n"
               "See upgrader-tool(1).");

    CLI::App *image =
        app.add_subcommand("image", "firmware images: create, inspect, verify, extract, sign");
    image->require_subcommand(1);
    image_create_command create;
    add_image_create(image, &create);
    image_inspect_command inspect;
    add_image_inspect(image, &inspect);
    image_verify_command verify;
    add_image_verify(image, &verify);
    image_extract_command extract;
    add_image_extract(image, &extract);
    image_sign_command sign;
    add_image_sign(image, &sign);

    CLI::App *nv = app.add_subcommand("nv", "NV backup streams as \"fota\" holds them");
    nv->require_subcommand(1);
    nv_decode_command decode;
    add_nv_decode(nv, &decode);
    nv_encode_command encode;
    add_nv_encode(nv, &encode);

    CLI::App *picture = app.add_subcommand("picture", "display pictures");
    picture->require_subcommand(1);
    picture_render_command render;
    add_picture_render(picture, &render);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version print and succeed; every other error is the tool's own line.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // A command or subcommand that is none: its word named, not only that one is missing.
        for (const CLI::App *group : {image, nv, picture, static_cast<CLI::App *>(&app)}) {
            if ((group == &app || group->parsed()) && group->get_subcommands().empty()) {
                std::vector<std::string> words = group->remaining();
                if (!words.empty() && words[0][0] != '-')
                    return unknown_subcommand(group, words[0]);
            }
        }
        complain("%s (see --help)", e.what());
        return EXIT_USAGE;
    }

    if (*create.app)
        return run_image_create(&create);
    if (*inspect.app)
        return run_image_inspect(inspect);
    if (*verify.app)
        return run_image_verify(&verify);
    if (*extract.app)
        return run_image_extract(extract);
    if (*sign.app)
        return run_image_sign(sign);
    if (*decode.app)
        return run_nv_decode(decode);
    if (*encode.app)
        return run_nv_encode(encode);
    if (*render.app)
        return run_picture_render(render);
    return EXIT_USAGE;
}
