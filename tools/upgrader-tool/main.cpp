// upgrader-tool: builds firmware images for the upgrader, looks inside images, NV backup
// streams and display pictures. Exit status 0 on success, 1 when the input is refused or an
// output cannot be written, 2 for a bad command line. Each command family has its own file;
// main only puts them together into one command line, from one table of the commands.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "files.h"
#include "image_create_command.h"
#include "image_extract_command.h"
#include "image_inspect_command.h"
#include "image_sign_command.h"
#include "nv_commands.h"
#include "picture_command.h"

namespace {

// The options and arguments of each command, filled in by the parse.
image_create_command create;
image_inspect_command inspect;
image_verify_command verify;
image_extract_command extract;
image_sign_command sign;
nv_decode_command decode;
nv_encode_command encode;
picture_render_command render;

// The groups of commands; with LIST the line in --help names the group's commands as well.
struct command_group {
    const char *name;
    const char *help;
    bool list;
};

const command_group groups[] = {
    {"image", "firmware images", true},
    {"nv", "NV backup streams as \"fota\" holds them", false},
    {"picture", "display pictures", false},
};

// Every command, once: its group and name, its line in --help, the options it takes (setup,
// given the command made from the name and the help) and what it does.
struct tool_command {
    const char *group;
    const char *name;
    const char *help;
    void (*setup)(CLI::App *app);
    int (*run)();
};

const tool_command commands[] = {
    {"image", "create", "write an image from partition payloads: header, table, payloads",
     [](CLI::App *app) { add_image_create(app, &create); },
     [] { return run_image_create(&create); }},
    {"image", "inspect",
     "show an image or a raw dump of \"firmware\": header, checksum, table, payloads and the "
     "files of gzip-tar payloads",
     [](CLI::App *app) { add_image_inspect(app, &inspect); },
     [] { return run_image_inspect(inspect); }},
    {"image", "verify",
     "check an image (or a raw dump of \"firmware\") as the device would: status 0 when it is "
     "sound, else 1 and the first fault",
     [](CLI::App *app) { add_image_verify(app, &verify); },
     [] { return run_image_verify(&verify); }},
    {"image", "extract", "one entry's payload: as it is into a file, or unpacked into a folder",
     [](CLI::App *app) { add_image_extract(app, &extract); },
     [] { return run_image_extract(extract); }},
    {"image", "sign",
     "append the signature block behind an image's checksummed bytes (replacing one it has): "
     "with a private key, or with a signature made elsewhere",
     [](CLI::App *app) { add_image_sign(app, &sign); }, [] { return run_image_sign(sign); }},
    {"nv", "decode",
     "list the records of a stream (a raw dump of \"fota\" will do): ID LEN HEX, ID LEN - and "
     "end, one a line, then the trailer: checked, missing or wrong",
     [](CLI::App *app) { add_nv_decode(app, &decode); }, [] { return run_nv_decode(decode); }},
    {"nv", "encode",
     "write the stream of a listing (as decode prints it, plus 'tag N' for a raw tag byte and "
     "'#' comments)",
     [](CLI::App *app) { add_nv_encode(app, &encode); }, [] { return run_nv_encode(encode); }},
    {"picture", "render",
     "an lcd_picture (6-byte header, 4-bit pixels) or a PGM frame of the lab display as PNG",
     [](CLI::App *app) { add_picture_render(app, &render); },
     [] { return run_picture_render(render); }},
};

constexpr size_t group_count = sizeof groups / sizeof groups[0];
constexpr size_t command_count = sizeof commands / sizeof commands[0];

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

// The edit distance of A and B, a swap of two neighbours counting as one edit.
size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A word of the command line that no option of COMMAND is: named, with the nearest option the
// command has when one is near enough to be the one meant.
int unknown_option(const CLI::App *command, const std::string &word) {
    const std::string flag = word.substr(0, word.find('='));
    std::string nearest;
    size_t best = 3; // at most two edits, and fewer than the word has letters
    for (const CLI::Option *option : command->get_options()) {
        std::vector<std::string> names;
        for (const std::string &name : option->get_lnames())
            names.push_back("--" + name);
        for (const std::string &name : option->get_snames())
            names.push_back("-" + name);
        for (const std::string &name : names) {
            size_t distance = edit_distance(flag, name);
            if (distance < best && distance < flag.size() - 1 - (flag[1] == '-')) {
                best = distance;
                nearest = name;
            }
        }
    }
    if (nearest.empty())
        complain("unknown option '%s' (see --help)", printable(flag).c_str());
    else
        complain("unknown option '%s' (did you mean '%s'?)", printable(flag).c_str(),
                 nearest.c_str());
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

    CLI::App *group_apps[group_count];
    for (size_t g = 0; g < group_count; ++g) {
        std::string help = groups[g].help;
        const char *separator = ": ";
        for (size_t c = 0; groups[g].list && c < command_count; ++c) {
            if (strcmp(commands[c].group, groups[g].name) == 0) {
                help = help + separator + commands[c].name;
                separator = ", ";
            }
        }
        group_apps[g] = app.add_subcommand(groups[g].name, help);
        group_apps[g]->require_subcommand(1);
    }
    CLI::App *command_apps[command_count];
    for (size_t c = 0; c < command_count; ++c) {
        CLI::App *group = app.get_subcommand(commands[c].group);
        command_apps[c] = group->add_subcommand(commands[c].name, commands[c].help);
        commands[c].setup(command_apps[c]);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version print and succeed; every other error is the tool's own line.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // A command or subcommand that is none: its word named, not only that one is missing.
        std::vector<const CLI::App *> levels(group_apps, group_apps + group_count);
        levels.push_back(&app);
        for (const CLI::App *group : levels) {
            if ((group == &app || group->parsed()) && group->get_subcommands().empty()) {
                std::vector<std::string> words = group->remaining();
                if (!words.empty() && words[0][0] != '-')
                    return unknown_subcommand(group, words[0]);
            }
        }
        // An option the command (or the group, or the tool, before a command) does not have.
        std::vector<const CLI::App *> parsed(command_apps, command_apps + command_count);
        parsed.insert(parsed.end(), levels.begin(), levels.end());
        for (const CLI::App *command : parsed) {
            if (command != &app && !command->parsed())
                continue;
            for (const std::string &word : command->remaining()) {
                if (word.size() > 1 && word[0] == '-' && word != "--")
                    return unknown_option(command, word);
            }
        }
        complain("%s (see --help)", e.what());
        return EXIT_USAGE;
    }

    for (size_t c = 0; c < command_count; ++c) {
        if (*command_apps[c])
            return commands[c].run();
    }
    return EXIT_USAGE;
}
