#include "image_create_command.h"

#include <cstdlib>
#include <tuple>

#include "files.h"
#include "tar_archive.h"

namespace {

// A variable that is unset, not a number or negative gives 0 without a message. The last return is
// a plain 0 and not value, because value may hold the negative number just parsed.
int64_t default_mtime() {
    // The reproducible-builds convention; without it every member gets the time 0.
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    int64_t value = 0;
    if (epoch != nullptr && parse_number(epoch, false, &value) && value >= 0)
        return value;
    return 0;
}

} // namespace

void add_image_create(CLI::App *create, image_create_command *command) {
    command->app = create;
    create_options &options = command->options;
    options.mtime = default_mtime();
    create
        ->add_option("ENTRY", command->entry_args,
                     "NAME:FLAGS:PATH, one table entry: the partition NAME (1 to 15 "
                     "characters); FLAGS compressed, clear, compressed,clear, - (none) or a "
                     "number; PATH a file taken as it is or a folder packed as a gzip tar")
        ->type_name("NAME:FLAGS:PATH");
    create
        ->add_option("-m,--manifest", command->manifest,
                     "entries from FILE, one 'NAME FLAGS PATH' a line ('#' comments; PATH "
                     "relative to FILE's folder), before those of the command line")
        ->type_name("FILE");
    create->add_option("-o,--output", options.output, "the image file ('-': standard output)")
        ->type_name("FILE")
        ->required();
    create
        ->add_option("--page-size", options.page_size,
                     "page size of the device's \"firmware\" partition; the table must fit "
                     "the first page")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(64, 1 << 20));
    create
        ->add_option("--devtable", command->devtable,
                     "a device table (makedevs format: NAME TYPE MODE UID GID MAJOR MINOR START "
                     "INCREMENT COUNT) for every folder packed: owners and modes of its paths, "
                     "added folders, device nodes (c, b) and FIFOs (p)")
        ->type_name("FILE");
    add_device_options(create, &command->device);
    add_create_signing(create, &command->signing);
    create
        ->add_option("--mtime", options.mtime,
                     "time stamp of every member of a packed folder, in seconds since 1970 "
                     "(default: SOURCE_DATE_EPOCH, else 0)")
        ->type_name("SECONDS");
    const char *test_group = "Test options (images for tests, mostly ones the device refuses)";
    create
        ->add_option("--test-entry", command->test_entry_args,
                     "NAME:FLAGS:OFFSET:LENGTH, an entry with the given fields and no payload, "
                     "behind the ENTRY ones")
        ->type_name("NAME:FLAGS:OFFSET:LENGTH")
        ->group(test_group);
    create
        ->add_option("--test-blob", options.blobs,
                     "bytes of FILE that no entry names, behind "
                     "the payloads")
        ->type_name("FILE")
        ->group(test_group);
    create
        ->add_option("--test-size", command->test_size,
                     "fill the image up to SIZE bytes (suffix K or M) with pseudo-random "
                     "bytes; it is then exactly SIZE bytes, even below one page")
        ->type_name("SIZE")
        ->group(test_group);
    create->add_option("--test-seed", command->test_seed, "seed of the fill (default 1)")
        ->type_name("N")
        ->group(test_group);
    create
        ->add_flag("--test-no-table", options.no_table,
                   "no partition table: what follows the header is the blobs and the fill")
        ->group(test_group);
    create->add_option("--test-mask", command->test_mask, "mask field instead of 0x12345678")
        ->type_name("MASK")
        ->group(test_group);
    create->add_option("--test-len", command->test_len, "len field instead of the image size - 12")
        ->type_name("LEN")
        ->group(test_group);
    create
        ->add_option("--test-len-delta", command->test_len_delta,
                     "add DELTA (may be negative) to len")
        ->type_name("DELTA")
        ->group(test_group);
    create
        ->add_option("--test-crc", command->test_crc,
                     "crc field instead of the checksum of the len bytes behind the header")
        ->type_name("CRC")
        ->group(test_group);
}

// Appends to options.entries and does not clear it first, so it is meant to run once for each
// command object; a second call would add the same entries again.
int run_image_create(image_create_command *command) {
    create_options &options = command->options;
    // The manifest comes first because the order of options.entries is manifest, ENTRY arguments,
    // test entries, as the help texts promise.
    if (!command->manifest.empty() && !read_manifest(command->manifest, &options.entries))
        return EXIT_REFUSED;
    for (const std::string &arg : command->entry_args) {
        create_entry entry;
        // The status is passed on as it is, since parse_entry_arg tells a malformed argument (2)
        // from a name the table cannot hold (1).
        if (int status = parse_entry_arg(arg, &entry); status != 0)
            return status;
        options.entries.push_back(entry);
    }
    for (const std::string &arg : command->test_entry_args) {
        create_entry entry;
        if (!parse_test_entry_arg(arg, &entry))
            return EXIT_REFUSED;
        options.entries.push_back(entry);
    }
    int64_t n = 0;
    if (!command->test_size.empty()) {
        // A negative size has to be refused here, as -1 in options.size stands for "no fill".
        if (!parse_number(command->test_size, true, &n) || n < 0) {
            complain("--test-size: '%s' is not a size", command->test_size.c_str());
            return EXIT_USAGE;
        }
        options.size = n;
    }
    if (!command->test_seed.empty()) {
        if (!parse_number(command->test_seed, false, &n)) {
            complain("--test-seed: '%s' is not a number", command->test_seed.c_str());
            return EXIT_USAGE;
        }
        // A negative seed wraps round: -1 becomes 18446744073709551615, which is as usable as
        // another seed.
        options.seed = static_cast<uint64_t>(n);
    }
    // The empty text is tested first, so that without the option len_delta keeps its 0.
    if (!command->test_len_delta.empty() &&
        !parse_number(command->test_len_delta, false, &options.len_delta)) {
        complain("--test-len-delta: '%s' is not a number", command->test_len_delta.c_str());
        return EXIT_USAGE;
    }
    // The tuples hold pointers, so the copies made by the loop still write into options. The set
    // flag is raised only after a good parse and is what marks the field as given: "--test-crc 0"
    // leaves crc at 0 with set_crc true, no option leaves crc at 0 with set_crc false.
    for (auto [text, option, set, value] :
         {std::tuple{&command->test_mask, "--test-mask", &options.set_mask, &options.mask},
          std::tuple{&command->test_len, "--test-len", &options.set_len, &options.len},
          std::tuple{&command->test_crc, "--test-crc", &options.set_crc, &options.crc}}) {
        if (text->empty())
            continue;
        if (!parse_u32(*text, value)) {
            complain("%s: '%s' is not a 32-bit unsigned number", option, text->c_str());
            return EXIT_USAGE;
        }
        *set = true;
    }
    if (int status = load_device(&command->device); status != 0)
        return status;
    // Without a device options.device stays null, which turns the layout check off. When set, it
    // points into command and is not a copy.
    if (command->device.given) {
        options.device = &command->device.layout;
        options.bad_blocks = command->device.bad_blocks;
    }
    if (!command->devtable.empty() && !read_devtable(command->devtable, &options.devtable))
        return EXIT_REFUSED;
    if (int status = load_create_signing(command->app, &command->signing, &options); status != 0)
        return status;
    return create_image(options);
}
