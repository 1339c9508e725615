#include "image_extract_command.h"

#include <cinttypes>
#include <vector>

#include "command_line.h"
#include "files.h"
#include "image_check.h"
#include "tar_archive.h"

namespace {

// image extract: the payload of one entry, as it is or unpacked.
int extract_command(const std::string &file, const std::string &which, size_t page_size,
                    const std::string &output, const std::string &folder, bool root_fs) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    // The last argument turns off the listing of archives, which is not needed here. The report's
    // overall verdict is not consulted either: an image with a wrong checksum still gives up an
    // entry that lies within the file.
    image_report r = inspect_image(bytes.data(), bytes.size(), page_size, false);
    std::string name = printable(shown_name(file));
    const image_entry_report *row = nullptr;
    // A text of digits alone is an index, so a partition named "3" can be reached only by its
    // index. The empty text is ruled out first, because find_first_not_of gives npos for it as
    // well.
    bool index = !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
    // The loop goes on after a match to notice a second entry of the same name. Indexes are
    // compared as text, so no number can overflow and "01" does not match entry 1.
    for (const image_entry_report &candidate : r.entries) {
        if (index ? std::to_string(candidate.index) == which : candidate.name == which) {
            if (row != nullptr) {
                complain("%s: entries %zu and %zu are both '%s': give the index", name.c_str(),
                         row->index, candidate.index, printable(which).c_str());
                return EXIT_REFUSED;
            }
            row = &candidate;
        }
    }
    if (row == nullptr) {
        complain("%s: no entry %s among the %zu of the table", name.c_str(),
                 printable(which).c_str(), r.entries.size());
        return EXIT_REFUSED;
    }
    // This has to come before the pointer and the cast below: offset and length are signed 32-bit
    // fields from the image, and only a payload within the file makes them usable as they are.
    if (!row->in_file) {
        complain("%s: offset %zu: entry %zu (%s): payload %" PRId32 " to %" PRId64
                 " does not lie within the file",
                 name.c_str(), row->at + 20, row->index, printable(row->name).c_str(),
                 row->entry.offset, row->end);
        return EXIT_REFUSED;
    }
    // The offset counts from the start of the file, header included. payload points into bytes,
    // which must stay unchanged until the output is written.
    const unsigned char *payload = bytes.data() + row->entry.offset;
    size_t length = static_cast<size_t>(row->entry.length);
    if (!folder.empty()) {
        std::string entry =
            "entry " + std::to_string(row->index) + " (" + printable(row->name) + ")";
        return extract_gzip_tar(payload, length, name, entry,
                                static_cast<size_t>(row->entry.offset), folder,
                                root_fs ? extract_mode::root_fs : extract_mode::plain)
                   ? 0
                   : EXIT_REFUSED;
    }
    return write_output(output, payload, length);
}

} // namespace

void add_image_extract(CLI::App *extract, image_extract_command *command) {
    command->app = extract;
    extract->add_option("FILE", command->file, "the image ('-': standard input)")
        ->type_name("FILE")
        ->required();
    extract
        ->add_option("ENTRY", command->entry, "the entry: its index in the table (from 0) or name")
        ->type_name("ENTRY")
        ->required();
    CLI::Option *extract_o =
        extract->add_option("-o,--output", command->output, "the payload ('-': standard output)")
            ->type_name("FILE");
    extract
        ->add_option("-C,--directory", command->folder,
                     "unpack the gzip tar payload into this folder (missing or empty), refusing "
                     "members that would land outside it")
        ->type_name("DIR")
        ->excludes(extract_o);
    extract->add_flag("--root-fs", command->root_fs,
                      "with -C, unpack as a root file system tree: owners (as root), setuid and "
                      "setgid bits and device nodes as the archive has them");
    extract->add_option("--page-size", command->page_size, "page size of \"firmware\"")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(64, 1 << 20));
}

int run_image_extract(const image_extract_command &command) {
    // The two are equal when both are empty or both are set, so one test covers "neither" and
    // "both". An empty argument, as in -o "", counts as not given.
    if (command.output.empty() == command.folder.empty()) {
        complain("image extract: give either -o FILE or -C DIR");
        return EXIT_USAGE;
    }
    if (command.root_fs && command.folder.empty()) {
        complain("image extract: --root-fs goes with -C DIR");
        return EXIT_USAGE;
    }
    return extract_command(command.file, command.entry, command.page_size, command.output,
                           command.folder, command.root_fs);
}
