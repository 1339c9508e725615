#include "image_inspect_command.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

#include "files.h"
#include "image_check.h"
#include "image_sign_command.h"

using json = nlohmann::json;

namespace {

// The mode as tar -tv shows it: the type letter, rwx three times, the setuid, setgid and sticky
// bits as s, s and t over an execute bit, S, S and T where that bit is clear.
std::string mode_text(char type, uint32_t mode) {
    std::string text(1, type);
    const char *letters = "rwxrwxrwx";
    // Runs from the owner's read bit (8) down to the others' execute bit (0), so 0755 gives
    // rwxr-xr-x behind the type letter.
    for (int bit = 8; bit >= 0; --bit)
        text += (mode & (1u << bit)) != 0 ? letters[8 - bit] : '-';
    // The positions count from the type letter at 0, which puts the three execute letters at 3, 6
    // and 9. The rwx letters must be in place already, as the choice of case depends on them: for
    // a file, 04755 gives -rwsr-xr-x and 04644 gives -rwSr--r--.
    const struct {
        uint32_t bit;
        size_t at;
        char set, clear;
    } specials[] = {{04000, 3, 's', 'S'}, {02000, 6, 's', 'S'}, {01000, 9, 't', 'T'}};
    for (const auto &special : specials) {
        if ((mode & special.bit) != 0)
            text[special.at] = text[special.at] == 'x' ? special.set : special.clear;
    }
    return text;
}

// The size column of tar -tv: MAJOR,MINOR for a device.
std::string size_text(const tar_member &m) {
    if (m.type == 'c' || m.type == 'b')
        return std::to_string(m.major) + "," + std::to_string(m.minor);
    return std::to_string(m.size);
}

// The time is shown in UTC, so the output does not depend on the local time zone: 0 gives
// 1970-01-01 00:00:00. A value that gmtime_r cannot turn into a date, or whose text does not fit
// the buffer, is shown as the bare number of seconds.
std::string time_text(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    char text[32];
    if (gmtime_r(&t, &utc) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0)
        return std::to_string(seconds);
    return text;
}

// These words are the "type" values of the JSON output, so changing one changes what scripts read.
// A letter without a case of its own becomes "other".
const char *type_word(char type) {
    switch (type) {
    case '-':
        return "file";
    case 'd':
        return "folder";
    case 'l':
        return "symlink";
    case 'h':
        return "hardlink";
    case 'c':
        return "chardev";
    case 'b':
        return "blockdev";
    case 'p':
        return "fifo";
    default:
        return "other";
    }
}

// Prints from the header down to the verdict. Names that come from the image or the command line
// go through printable() before they reach the terminal.
void print_image_report(const std::string &file, const image_report &r) {
    printf("file        %s, %zu bytes, page size %zu\n", printable(file).c_str(), r.size,
           r.page_size);
    // Without a whole header there are no fields to show, so the verdict is printed at once and
    // the rest is left out.
    if (!r.header_whole) {
        printf("verdict     offset %zu: %s\n", r.fault_offset, r.fault.c_str());
        return;
    }
    printf("mask        0x%08" PRIx32 " (%s)\n", r.header.mask,
           r.mask_ok ? "the image mask" : "not the image mask");
    // covered_end is the first byte behind the checksummed part, 12 + len, hence the - 1: a len of
    // 100 is shown as bytes 12 to 111. It is printed as 64 bits because the sum can pass the
    // 32-bit range of len.
    printf("len         %" PRIu32 " (bytes 12 to %" PRIu64 "%s)\n", r.header.len, r.covered_end - 1,
           r.covered_end > r.size ? ", past the end of the file" : "");
    printf("crc         0x%08" PRIX32 ", computed 0x%08" PRIX32 " over %" PRIu64 " bytes: %s\n",
           r.header.crc, r.crc_computed, r.crc_count, r.crc_ok ? "ok" : "does not match");
    if (r.trailing > 0) {
        // trailing_byte is the value shared by all the bytes behind len, or negative when they
        // differ. 0 and 0xFF are tested before the general case because they have texts of their
        // own.
        std::string fill = r.trailing_byte == 0      ? ", all 0x00"
                           : r.trailing_byte == 0xFF ? ", all 0xff (erased)"
                           : r.trailing_byte >= 0    ? ", all alike"
                                                     : "";
        printf("behind len  %" PRIu64 " bytes%s\n", r.trailing, fill.c_str());
    }
    if (r.table_ended)
        printf("table       %zu entries, ended by the entry at offset %zu\n", r.entries.size(),
               r.table_end);
    else
        printf("table       %zu entries, no end within the first page\n", r.entries.size());
    if (!r.entries.empty()) {
        printf("  %-3s %-17s %-17s %11s %11s %11s  %s\n", "#", "name", "flags", "offset", "length",
               "end", "payload");
        for (const image_entry_report &row : r.entries) {
            // covered is tested first: a checksummed payload is in the file too and would
            // otherwise be shown as not checksummed.
            const char *where = row.covered   ? "in the file, checksummed"
                                : row.in_file ? "in the file, not checksummed"
                                              : "outside the file";
            printf("  %-3zu %-17s %-17s %11" PRId32 " %11" PRId32 " %11" PRId64 "  %s\n", row.index,
                   printable(row.name).c_str(), flag_words(row.entry.flags).c_str(),
                   row.entry.offset, row.entry.length, row.end, where);
        }
    }
    // A second pass keeps the table above in one piece, with the file lists below it. Entries
    // whose payload was not listed are passed over, which with --no-list leaves the lists out.
    for (const image_entry_report &row : r.entries) {
        if (!row.listed)
            continue;
        // A broken archive still shows the members read before the break, so the count and the
        // lines below are what was reached, not the full content.
        if (row.archive_ok)
            printf("entry %zu (%s): gzip tar, %zu members, %" PRIu64 " bytes of files\n", row.index,
                   printable(row.name).c_str(), row.members.size(), row.unpacked);
        else
            printf("entry %zu (%s): gzip tar, %zu members, then BROKEN at offset %zu: %s\n",
                   row.index, printable(row.name).c_str(), row.members.size(), row.archive_error_at,
                   row.archive_error.c_str());
        for (const tar_member &m : row.members) {
            printf("  %s %" PRId64 "/%" PRId64 " %10s %s %s", mode_text(m.type, m.mode).c_str(),
                   m.uid, m.gid, size_text(m).c_str(), time_text(m.mtime).c_str(),
                   printable(m.path).c_str());
            if (!m.link.empty())
                printf(" %s %s", m.type == 'h' ? "link to" : "->", printable(m.link).c_str());
            putchar('\n');
        }
    }
    if (r.ok)
        printf("verdict     ok\n");
    else
        printf("verdict     offset %zu: %s\n", r.fault_offset, r.fault.c_str());
}

// Builds the JSON form of the same report. Keys that would have no meaning are left out instead of
// being set to null, so a script has to test for "fault", "header", "table" and "archive" before
// using them. Names go in as they are, without printable().
json image_report_json(const std::string &file, const image_report &r) {
    json out;
    out["file"] = file;
    out["size"] = r.size;
    out["page_size"] = r.page_size;
    out["ok"] = r.ok;
    if (!r.ok)
        out["fault"] = {{"offset", r.fault_offset}, {"reason", r.fault}};
    // The header, the trailing bytes and the table are added only below, so for a file too short
    // for a header the object ends with "fault".
    if (!r.header_whole)
        return out;
    out["header"] = {{"mask", r.header.mask},    {"mask_ok", r.mask_ok},
                     {"crc", r.header.crc},      {"crc_computed", r.crc_computed},
                     {"crc_count", r.crc_count}, {"crc_ok", r.crc_ok},
                     {"len", r.header.len},      {"covered_end", r.covered_end}};
    out["behind_len"] = {{"bytes", r.trailing}};
    // "all" is there only when the trailing bytes are alike; a missing "all" with "bytes" above 0
    // means that they differ.
    if (r.trailing > 0 && r.trailing_byte >= 0)
        out["behind_len"]["all"] = r.trailing_byte;
    json entries = json::array();
    for (const image_entry_report &row : r.entries) {
        json e = {{"index", row.index},
                  {"at", row.at},
                  {"name", row.name},
                  {"name_terminated", row.name_terminated},
                  {"flags", row.entry.flags},
                  {"compressed", (row.entry.flags & PTN_FLAG_COMPRESSED) != 0},
                  {"clear", (row.entry.flags & PTN_FLAG_CLEAR) != 0},
                  {"offset", row.entry.offset},
                  {"length", row.entry.length},
                  {"end", row.end},
                  {"in_file", row.in_file},
                  {"covered", row.covered}};
        // No "archive" key means only that the payload was not listed, which is also the case
        // under --no-list; it does not say that the payload is no archive.
        if (row.listed) {
            json members = json::array();
            for (const tar_member &m : row.members) {
                json member = {{"path", m.path},  {"type", type_word(m.type)},
                               {"mode", m.mode},  {"uid", m.uid},
                               {"gid", m.gid},    {"size", m.size},
                               {"mtime", m.mtime}};
                if (!m.link.empty())
                    member["link"] = m.link;
                // The device numbers are added for character and block devices alone, the same two
                // types for which size_text shows them in place of the size.
                if (m.type == 'c' || m.type == 'b') {
                    member["major"] = m.major;
                    member["minor"] = m.minor;
                }
                members.push_back(member);
            }
            e["archive"] = {{"ok", row.archive_ok}, {"members", members}};
            // Either the unpacked size or the error with its offset is present, never both; "ok"
            // tells which. "members" is there in both cases and may be incomplete after an error.
            if (row.archive_ok) {
                e["archive"]["unpacked"] = row.unpacked;
            } else {
                e["archive"]["error"] = row.archive_error;
                e["archive"]["error_at"] = row.archive_error_at;
            }
        }
        entries.push_back(e);
    }
    out["table"] = {{"ended", r.table_ended}, {"entries", entries}};
    if (r.table_ended)
        out["table"]["end_at"] = r.table_end;
    return out;
}

// The exit status follows the image report alone. The signature is shown but does not change the
// status; judging it is left to verify_command.
int inspect_command(const std::string &file, size_t page_size, bool as_json, bool list) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    image_report report = inspect_image(bytes.data(), bytes.size(), page_size, list);
    signature_report signature = inspect_signature(bytes.data(), bytes.size());
    if (as_json) {
        json out = image_report_json(shown_name(file), report);
        // The key is left out when the signature report does not apply to the image, whereas the
        // text form hands the report to print_signature_report in either case.
        if (signature.applicable)
            out["signature"] = signature_report_json(signature);
        print_json(out);
    } else {
        print_image_report(shown_name(file), report);
        print_signature_report(signature);
    }
    return report.ok ? 0 : EXIT_REFUSED;
}

// Returns 0 only when the image, the layout (if a device is given) and the signature policy are
// all satisfied. The result line goes to standard output at the very end, so a failed check never
// leaves an "ok" behind.
int verify_command(const std::string &file, size_t page_size, const device_options &device,
                   const signature_options &signature_policy) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    // Archives are always unpacked here, with no option against it: the layout check below needs
    // the listed, unpacked and jffs2 values of each entry.
    image_report r = inspect_image(bytes.data(), bytes.size(), page_size, true);
    std::string name = printable(shown_name(file));
    if (!r.ok) {
        complain("%s: offset %zu: %s", name.c_str(), r.fault_offset, r.fault.c_str());
        return EXIT_REFUSED;
    }
    // This text stays when no device is given, so that the result line itself says that the layout
    // was not looked at.
    std::string layout = "the device's layout not checked (no --device)";
    if (device.given) {
        std::vector<layout_entry> entries;
        for (const image_entry_report &row : r.entries)
            entries.push_back(
                {row.index, row.name, row.entry.flags, row.listed, row.unpacked, row.jffs2});
        // A dump of "firmware" is as long as the partition: the image is its first 12 + len.
        layout_verdict verdict =
            check_layout(device.layout, r.covered_end, entries, device.bad_blocks);
        if (!verdict.ok) {
            complain("%s: %s: %s", name.c_str(), device.mtd_file.c_str(), verdict.fault.c_str());
            return EXIT_REFUSED;
        }
        layout = "fits " + printable(device.mtd_file) +
                 (device.mounts_file.empty() ? "" : " and " + printable(device.mounts_file)) +
                 " (" + std::to_string(verdict.image_blocks) + " of " +
                 std::to_string(verdict.firmware_blocks) + " blocks of \"firmware\", " +
                 std::to_string(verdict.bad_blocks) + " kept for bad blocks)";
    }
    // The text filled in here is printed straight behind the layout text, with no separator in the
    // format, so it has to bring its own. A status other than 0 is passed on as it is.
    std::string signature;
    if (int status = verify_signature(bytes, name, signature_policy, &signature); status != 0)
        return status;
    printf("%s: ok: len %" PRIu32 ", crc 0x%08" PRIX32 ", %zu entries; %s%s\n", name.c_str(),
           r.header.len, r.header.crc, r.entries.size(), layout.c_str(), signature.c_str());
    return 0;
}

} // namespace

void add_image_inspect(CLI::App *inspect, image_inspect_command *command) {
    command->app = inspect;
    inspect->add_option("FILE", command->file, "the image ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    inspect->add_option("--page-size", command->page_size, "page size of \"firmware\"")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(64, 1 << 20));
    inspect->add_flag("--json", command->as_json, "JSON for scripts");
    inspect->add_flag("--no-list", command->no_list, "do not unpack the gzip-tar payloads");
}

// The option is stored as a negative, no_list, and turned round here, since inspect_command takes
// whether to list.
int run_image_inspect(const image_inspect_command &command) {
    return inspect_command(command.file, command.page_size, command.as_json, !command.no_list);
}

void add_image_verify(CLI::App *verify, image_verify_command *command) {
    command->app = verify;
    verify->add_option("FILE", command->file, "the image ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    verify->add_option("--page-size", command->page_size, "page size of \"firmware\"")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(64, 1 << 20));
    add_device_options(verify, &command->device);
    add_signature_options(verify, &command->signature);
}

// Takes a pointer, unlike run_image_inspect, because load_device fills in command->device. It has
// to run first, as verify_command reads device.given and the layout; if it fails, the image is not
// read at all.
int run_image_verify(image_verify_command *command) {
    if (int status = load_device(&command->device); status != 0)
        return status;
    return verify_command(command->file, command->page_size, command->device, command->signature);
}
