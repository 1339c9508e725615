// upgrader-tool: builds firmware images for the upgrader, looks inside images, NV backup
// streams and display pictures. Exit status 0 on success, 1 when the input is refused or an
// output cannot be written, 2 for a bad command line.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "device_layout.h"
#include "files.h"
#include "image_check.h"
#include "image_create.h"
#include "image_sign.h"
#include "image_sign_command.h"
#include "nv/lcd.h"
#include "nv_stream.h"
#include "picture.h"

using json = nlohmann::json;

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// Bytes of a name or path as text: printable ASCII as it is, anything else as \xNN.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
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

void print_json(const json &value) {
    std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
    printf("%s\n", text.c_str());
}

// The mode as tar -tv shows it: the type letter, rwx three times, the setuid, setgid and sticky
// bits as s, s and t over an execute bit, S, S and T where that bit is clear.
std::string mode_text(char type, uint32_t mode) {
    std::string text(1, type);
    const char *letters = "rwxrwxrwx";
    for (int bit = 8; bit >= 0; --bit)
        text += (mode & (1u << bit)) != 0 ? letters[8 - bit] : '-';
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

std::string time_text(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    char text[32];
    if (gmtime_r(&t, &utc) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0)
        return std::to_string(seconds);
    return text;
}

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

// ---- image inspect / verify --------------------------------------------------------------

void print_image_report(const std::string &file, const image_report &r) {
    printf("file        %s, %zu bytes, page size %zu\n", printable(file).c_str(), r.size,
           r.page_size);
    if (!r.header_whole) {
        printf("verdict     offset %zu: %s\n", r.fault_offset, r.fault.c_str());
        return;
    }
    printf("mask        0x%08" PRIx32 " (%s)\n", r.header.mask,
           r.mask_ok ? "the image mask" : "not the image mask");
    printf("len         %" PRIu32 " (bytes 12 to %" PRIu64 "%s)\n", r.header.len, r.covered_end - 1,
           r.covered_end > r.size ? ", past the end of the file" : "");
    printf("crc         0x%08" PRIX32 ", computed 0x%08" PRIX32 " over %" PRIu64 " bytes: %s\n",
           r.header.crc, r.crc_computed, r.crc_count, r.crc_ok ? "ok" : "does not match");
    if (r.trailing > 0) {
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
            const char *where = row.covered   ? "in the file, checksummed"
                                : row.in_file ? "in the file, not checksummed"
                                              : "outside the file";
            printf("  %-3zu %-17s %-17s %11" PRId32 " %11" PRId32 " %11" PRId64 "  %s\n", row.index,
                   printable(row.name).c_str(), flag_words(row.entry.flags).c_str(),
                   row.entry.offset, row.entry.length, row.end, where);
        }
    }
    for (const image_entry_report &row : r.entries) {
        if (!row.listed)
            continue;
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

// The signature block's fields; no key here, so the signature itself is not checked.
void print_signature_report(const signature_report &s) {
    if (!s.applicable)
        return;
    if (s.fault == signature_fault::missing) {
        printf("signature   none (offset %" PRIu64 ": %s)\n", s.at, s.fault_text.c_str());
        return;
    }
    if (s.fault == signature_fault::cut) {
        printf("signature   offset %" PRIu64 ": cut short, %s\n", s.at, s.fault_text.c_str());
        return;
    }
    char id[2 * SIGNATURE_KEY_ID_SIZE + 1], digest[2 * SIGNATURE_DIGEST_SIZE + 1],
        signature[2 * SIGNATURE_SIG_SIZE + 1];
    hex_text(s.block.key_id, SIGNATURE_KEY_ID_SIZE, id);
    hex_text(s.block.digest, SIGNATURE_DIGEST_SIZE, digest);
    hex_text(s.block.signature, SIGNATURE_SIG_SIZE, signature);
    printf("signature   offset %" PRIu64 ", %zu bytes, version %u, algorithm %u%s: %s\n", s.at,
           SIGNATURE_BLOCK_SIZE, s.block.version, s.block.algorithm,
           s.block.algorithm == SIGNATURE_ED25519 ? " (ed25519)" : "",
           s.fault == signature_fault::none ? "sound, not checked (no key here)"
                                            : s.fault_text.c_str());
    printf("  key id    %s\n", id);
    printf("  compatible '%s'\n", printable(std::string(s.block.compatible,
                                                        strnlen(s.block.compatible,
                                                                SIGNATURE_COMPATIBLE_SIZE)))
                                      .c_str());
    printf("  digest    %s (%s)\n", digest,
           s.digest_ok ? "the image's" : "not the image's");
    printf("  signature %s\n", signature);
    if (s.padding > 0)
        printf("  then      %zu bytes of padding (a dump of \"firmware\")\n", s.padding);
}

json signature_report_json(const signature_report &s) {
    json out = {{"offset", s.at}, {"present", s.fault != signature_fault::missing},
                {"sound", s.fault == signature_fault::none}};
    if (s.fault != signature_fault::none)
        out["fault"] = s.fault_text;
    if (s.fault == signature_fault::missing || s.fault == signature_fault::cut)
        return out;
    char id[2 * SIGNATURE_KEY_ID_SIZE + 1], digest[2 * SIGNATURE_DIGEST_SIZE + 1],
        signature[2 * SIGNATURE_SIG_SIZE + 1];
    hex_text(s.block.key_id, SIGNATURE_KEY_ID_SIZE, id);
    hex_text(s.block.digest, SIGNATURE_DIGEST_SIZE, digest);
    hex_text(s.block.signature, SIGNATURE_SIG_SIZE, signature);
    out["version"] = s.block.version;
    out["algorithm"] = s.block.algorithm == SIGNATURE_ED25519 ? json("ed25519")
                                                              : json(s.block.algorithm);
    out["key_id"] = id;
    out["compatible"] =
        std::string(s.block.compatible, strnlen(s.block.compatible, SIGNATURE_COMPATIBLE_SIZE));
    out["digest"] = digest;
    out["digest_ok"] = s.digest_ok;
    out["signature"] = signature;
    out["padding"] = s.padding;
    return out;
}

json image_report_json(const std::string &file, const image_report &r) {
    json out;
    out["file"] = file;
    out["size"] = r.size;
    out["page_size"] = r.page_size;
    out["ok"] = r.ok;
    if (!r.ok)
        out["fault"] = {{"offset", r.fault_offset}, {"reason", r.fault}};
    if (!r.header_whole)
        return out;
    out["header"] = {{"mask", r.header.mask},    {"mask_ok", r.mask_ok},
                     {"crc", r.header.crc},      {"crc_computed", r.crc_computed},
                     {"crc_count", r.crc_count}, {"crc_ok", r.crc_ok},
                     {"len", r.header.len},      {"covered_end", r.covered_end}};
    out["behind_len"] = {{"bytes", r.trailing}};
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
        if (row.listed) {
            json members = json::array();
            for (const tar_member &m : row.members) {
                json member = {{"path", m.path},  {"type", type_word(m.type)},
                               {"mode", m.mode},  {"uid", m.uid},
                               {"gid", m.gid},    {"size", m.size},
                               {"mtime", m.mtime}};
                if (!m.link.empty())
                    member["link"] = m.link;
                if (m.type == 'c' || m.type == 'b') {
                    member["major"] = m.major;
                    member["minor"] = m.minor;
                }
                members.push_back(member);
            }
            e["archive"] = {{"ok", row.archive_ok}, {"members", members}};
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

int inspect_command(const std::string &file, size_t page_size, bool as_json, bool list) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    image_report report = inspect_image(bytes.data(), bytes.size(), page_size, list);
    signature_report signature = inspect_signature(bytes.data(), bytes.size());
    if (as_json) {
        json out = image_report_json(shown_name(file), report);
        if (signature.applicable)
            out["signature"] = signature_report_json(signature);
        print_json(out);
    } else {
        print_image_report(shown_name(file), report);
        print_signature_report(signature);
    }
    return report.ok ? 0 : EXIT_REFUSED;
}

// The device the image is meant for: --device, --mounts and --bad-blocks of create and verify.
struct device_options {
    std::string mtd_file, mounts_file;
    int64_t bad_blocks = -1;
    device_layout layout;
    bool given = false;
};

void add_device_options(CLI::App *command, device_options *device) {
    command
        ->add_option("--device", device->mtd_file,
                     "the device's /proc/mtd text (cat /proc/mtd on it): the image must fit "
                     "\"firmware\" and every compressed entry name a partition it has; the page "
                     "size is the firmware line's write size where the text has one")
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

// Reads the device's files and takes the page size from them. The exit status on failure, 0
// otherwise.
int load_device(device_options *device, const CLI::App *command, size_t *page_size) {
    if (device->mtd_file.empty()) {
        if (!device->mounts_file.empty() || device->bad_blocks >= 0) {
            complain("--mounts and --bad-blocks need --device");
            return EXIT_USAGE;
        }
        return 0;
    }
    if (!read_device_layout(device->mtd_file, device->mounts_file, &device->layout))
        return EXIT_REFUSED;
    device->given = true;
    uint32_t write_size = find_partition(device->layout, "firmware")->write_size;
    if (write_size == 0)
        return 0;
    if (command->count("--page-size") > 0 && *page_size != write_size) {
        complain("--page-size %zu: %s gives \"firmware\" the write size %" PRIu32, *page_size,
                 device->mtd_file.c_str(), write_size);
        return EXIT_USAGE;
    }
    *page_size = write_size;
    return 0;
}

// The keys and product name of verify: the device's policy, on the host.
struct signature_options {
    std::vector<std::string> key_files;
    std::string compatible;
    bool compatible_given = false;
};

int verify_command(const std::string &file, size_t page_size, const device_options &device,
                   const signature_options &policy) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    image_report r = inspect_image(bytes.data(), bytes.size(), page_size, true);
    std::string name = printable(shown_name(file));
    if (!r.ok) {
        complain("%s: offset %zu: %s", name.c_str(), r.fault_offset, r.fault.c_str());
        return EXIT_REFUSED;
    }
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
    std::vector<ed25519_key> keys(policy.key_files.size());
    for (size_t i = 0; i < keys.size(); ++i)
        if (!read_ed25519_key(policy.key_files[i], false, &keys[i]))
            return EXIT_REFUSED;
    signature_report s = inspect_signature(bytes.data(), bytes.size());
    // An unsigned image checked without keys is reported as before signatures existed.
    std::string signature;
    if (!keys.empty()) {
        const ed25519_key *signer = nullptr;
        std::string fault = check_signature(
            s, keys, policy.compatible_given ? &policy.compatible : nullptr, &signer);
        if (!fault.empty()) {
            complain("%s: offset %" PRIu64 ": %s", name.c_str(), s.at, fault.c_str());
            return EXIT_REFUSED;
        }
        char id[2 * SIGNATURE_KEY_ID_SIZE + 1];
        hex_text(s.block.key_id, SIGNATURE_KEY_ID_SIZE, id);
        signature = std::string("; signed by key ") + id + " (" + printable(signer->path) + ")" +
                    (policy.compatible_given ? " for '" + printable(policy.compatible) + "'" : "");
    } else if (s.fault != signature_fault::missing) {
        signature = "; signature block present, not checked (no --key)";
    }
    if (s.padding > 0)
        signature += ", then " + std::to_string(s.padding) + " bytes of padding";
    printf("%s: ok: len %" PRIu32 ", crc 0x%08" PRIX32 ", %zu entries; %s%s\n", name.c_str(),
           r.header.len, r.header.crc, r.entries.size(), layout.c_str(), signature.c_str());
    return 0;
}

// image extract: the payload of one entry, as it is or unpacked.
int extract_command(const std::string &file, const std::string &which, size_t page_size,
                    const std::string &output, const std::string &folder) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    image_report r = inspect_image(bytes.data(), bytes.size(), page_size, false);
    std::string name = printable(shown_name(file));
    const image_entry_report *row = nullptr;
    bool index = !which.empty() && which.find_first_not_of("0123456789") == std::string::npos;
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
    if (!row->in_file) {
        complain("%s: offset %zu: entry %zu (%s): payload %" PRId32 " to %" PRId64
                 " does not lie within the file",
                 name.c_str(), row->at + 20, row->index, printable(row->name).c_str(),
                 row->entry.offset, row->end);
        return EXIT_REFUSED;
    }
    const unsigned char *payload = bytes.data() + row->entry.offset;
    size_t length = static_cast<size_t>(row->entry.length);
    if (!folder.empty()) {
        std::string what =
            name + ": entry " + std::to_string(row->index) + " (" + printable(row->name) + ")";
        return extract_gzip_tar(payload, length, what, folder) ? 0 : EXIT_REFUSED;
    }
    aside_file out;
    if (!open_aside(output, &out))
        return EXIT_REFUSED;
    if (fwrite(payload, 1, length, out.file) != length) {
        complain("%s: write failed", output.c_str());
        return EXIT_REFUSED;
    }
    return commit_aside(&out) ? 0 : EXIT_REFUSED;
}

// ---- nv decode / encode -------------------------------------------------------------------

int nv_decode_command(const std::string &file, size_t page_size, bool as_json) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    nv_decoding d = decode_nv_stream(bytes.data(), bytes.size(), 2 * uint64_t{page_size});
    if (as_json) {
        json records = json::array();
        static const char digits[] = "0123456789abcdef";
        for (const nv_stream_record &row : d.records) {
            json r = {{"offset", row.at},
                      {"tag", row.record.tag},
                      {"id", row.record.id},
                      {"length", row.record.length}};
            if (row.record.tag == NV_TAG_ITEM) {
                std::string hex;
                for (uint32_t i = 0; i < row.record.length; ++i) {
                    hex += digits[bytes[row.value_at + i] >> 4];
                    hex += digits[bytes[row.value_at + i] & 15];
                }
                r["value"] = hex;
            }
            records.push_back(r);
        }
        json out = {{"file", shown_name(file)},
                    {"records", records},
                    {"ok", d.fault.empty() && d.trailer != nv_trailer_state::wrong},
                    {"trailer", nv_trailer_name(d.trailer)}};
        if (d.trailer == nv_trailer_state::wrong)
            out["trailer_reason"] = d.trailer_fault;
        if (d.ended)
            out["end_at"] = d.end_at;
        else
            out["fault"] = {{"offset", d.fault_at}, {"reason", d.fault}};
        print_json(out);
    } else {
        std::string listing = nv_listing(bytes.data(), d);
        fwrite(listing.data(), 1, listing.size(), stdout);
    }
    if (!d.ended) {
        complain("%s: offset %zu: %s", printable(shown_name(file)).c_str(), d.fault_at,
                 d.fault.c_str());
        return EXIT_REFUSED;
    }
    if (d.trailer == nv_trailer_state::wrong) {
        complain("%s: trailer wrong (%s)", printable(shown_name(file)).c_str(),
                 d.trailer_fault.c_str());
        return EXIT_REFUSED;
    }
    return 0;
}

int nv_encode_command(const std::string &file, const std::string &output, bool trailer) {
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    std::vector<unsigned char> stream;
    std::string error;
    if (!encode_nv_listing(std::string(bytes.begin(), bytes.end()), &stream, &error, trailer)) {
        complain("%s: %s", printable(shown_name(file)).c_str(), error.c_str());
        return EXIT_REFUSED;
    }
    aside_file out;
    if (!open_aside(output, &out))
        return EXIT_REFUSED;
    if (fwrite(stream.data(), 1, stream.size(), out.file) != stream.size()) {
        complain("%s: write failed", output.c_str());
        return EXIT_REFUSED;
    }
    return commit_aside(&out) ? 0 : EXIT_REFUSED;
}

// ---- picture render -----------------------------------------------------------------------

int render_command(const std::string &file, const std::string &builtin, const std::string &output,
                   unsigned scale, bool stretch) {
    std::vector<unsigned char> bytes;
    std::string name = builtin.empty() ? printable(shown_name(file)) : "gImage_" + builtin;
    if (!builtin.empty()) {
        // The restore's result pictures, as the device binary holds them.
        const lcd_picture *picture = builtin == "100" ? &gImage_100 : &gImage_failed;
        const unsigned char *data = reinterpret_cast<const unsigned char *>(picture);
        bytes.assign(data, data + sizeof *picture);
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

int64_t default_mtime() {
    // The reproducible-builds convention; without it every member gets the time 0.
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    int64_t value = 0;
    if (epoch != nullptr && parse_number(epoch, false, &value) && value >= 0)
        return value;
    return 0;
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

    // image create
    CLI::App *image =
        app.add_subcommand("image", "firmware images: create, inspect, verify, extract, sign");
    image->require_subcommand(1);
    CLI::App *create = image->add_subcommand(
        "create", "write an image from partition payloads: header, table, payloads");
    create_options options;
    options.mtime = default_mtime();
    std::vector<std::string> entry_args, test_entry_args;
    std::string manifest, test_size, test_seed, test_mask, test_len, test_len_delta, test_crc;
    create
        ->add_option("ENTRY", entry_args,
                     "NAME:FLAGS:PATH, one table entry: the partition NAME (1 to 15 "
                     "characters); FLAGS compressed, clear, compressed,clear, - (none) or a "
                     "number; PATH a file taken as it is or a folder packed as a gzip tar")
        ->type_name("NAME:FLAGS:PATH");
    create
        ->add_option("-m,--manifest", manifest,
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
    std::string devtable;
    create
        ->add_option("--devtable", devtable,
                     "a device table (makedevs format: NAME TYPE MODE UID GID MAJOR MINOR START "
                     "INCREMENT COUNT) for every folder packed: owners and modes of its paths, "
                     "added folders, device nodes (c, b) and FIFOs (p)")
        ->type_name("FILE");
    device_options create_device;
    add_device_options(create, &create_device);
    std::string create_sign_key, create_compatible;
    create
        ->add_option("--sign", create_sign_key,
                     "sign the image as it is written, with this Ed25519 private key in PEM "
                     "(as image sign does)")
        ->type_name("PRIVATE.pem");
    create
        ->add_option("--compatible", create_compatible,
                     "with --sign, the product name the image is made for (at most 63 bytes)")
        ->type_name("NAME");
    create
        ->add_option("--mtime", options.mtime,
                     "time stamp of every member of a packed folder, in seconds since 1970 "
                     "(default: SOURCE_DATE_EPOCH, else 0)")
        ->type_name("SECONDS");
    const char *test_group = "Test options (images for tests, mostly ones the device refuses)";
    create
        ->add_option("--test-entry", test_entry_args,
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
        ->add_option("--test-size", test_size,
                     "fill the image up to SIZE bytes (suffix K or M) with pseudo-random "
                     "bytes; it is then exactly SIZE bytes, even below one page")
        ->type_name("SIZE")
        ->group(test_group);
    create->add_option("--test-seed", test_seed, "seed of the fill (default 1)")
        ->type_name("N")
        ->group(test_group);
    create
        ->add_flag("--test-no-table", options.no_table,
                   "no partition table: what follows the header is the blobs and the fill")
        ->group(test_group);
    create->add_option("--test-mask", test_mask, "mask field instead of 0x12345678")
        ->type_name("MASK")
        ->group(test_group);
    create->add_option("--test-len", test_len, "len field instead of the image size - 12")
        ->type_name("LEN")
        ->group(test_group);
    create->add_option("--test-len-delta", test_len_delta, "add DELTA (may be negative) to len")
        ->type_name("DELTA")
        ->group(test_group);
    create
        ->add_option("--test-crc", test_crc,
                     "crc field instead of the checksum of the len bytes behind the header")
        ->type_name("CRC")
        ->group(test_group);

    // image inspect / verify
    std::string image_file = "-";
    size_t page_size = 2048;
    bool as_json = false, no_list = false;
    CLI::App *inspect = image->add_subcommand(
        "inspect", "show an image or a raw dump of \"firmware\": header, checksum, table, "
                   "payloads and the files of gzip-tar payloads");
    inspect->add_option("FILE", image_file, "the image ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    inspect->add_option("--page-size", page_size, "page size of \"firmware\"")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(64, 1 << 20));
    inspect->add_flag("--json", as_json, "JSON for scripts");
    inspect->add_flag("--no-list", no_list, "do not unpack the gzip-tar payloads");
    CLI::App *verify = image->add_subcommand(
        "verify", "check an image (or a raw dump of \"firmware\") as the device would: status 0 "
                  "when it is sound, else 1 and the first fault");
    verify->add_option("FILE", image_file, "the image ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    verify->add_option("--page-size", page_size, "page size of \"firmware\"")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(64, 1 << 20));
    device_options verify_device;
    add_device_options(verify, &verify_device);
    signature_options verify_policy;
    verify
        ->add_option("--key", verify_policy.key_files,
                     "check the signature block as a device with these Ed25519 public keys in "
                     "PEM does (repeat for several; any of them may have signed)")
        ->type_name("PUBLIC.pem")
        ->allow_extra_args(false);
    CLI::Option *verify_compatible =
        verify
            ->add_option("--compatible", verify_policy.compatible,
                         "with --key, the device's product name: the block must carry it")
            ->type_name("NAME");

    // image sign
    image_sign_command sign;
    add_image_sign(image, &sign);

    // image extract
    std::string entry_word, extract_output, extract_folder;
    CLI::App *extract = image->add_subcommand(
        "extract", "one entry's payload: as it is into a file, or unpacked into a folder");
    extract->add_option("FILE", image_file, "the image ('-': standard input)")
        ->type_name("FILE")
        ->required();
    extract->add_option("ENTRY", entry_word, "the entry: its index in the table (from 0) or name")
        ->type_name("ENTRY")
        ->required();
    CLI::Option *extract_o =
        extract->add_option("-o,--output", extract_output, "the payload ('-': standard output)")
            ->type_name("FILE");
    extract
        ->add_option("-C,--directory", extract_folder,
                     "unpack the gzip tar payload into this folder (missing or empty), refusing "
                     "members that would land outside it")
        ->type_name("DIR")
        ->excludes(extract_o);
    extract->add_option("--page-size", page_size, "page size of \"firmware\"")
        ->type_name("BYTES")
        ->capture_default_str()
        ->check(CLI::Range(64, 1 << 20));

    // nv decode / encode
    CLI::App *nv = app.add_subcommand("nv", "NV backup streams as \"fota\" holds them");
    nv->require_subcommand(1);
    std::string nv_file = "-", nv_output = "-";
    size_t nv_page_size = 0;
    CLI::App *decode = nv->add_subcommand(
        "decode", "list the records of a stream (a raw dump of \"fota\" will do): ID LEN HEX, "
                  "ID LEN - and end, one a line, then the trailer: checked, missing or wrong");
    decode->add_option("FILE", nv_file, "the stream ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    decode->add_flag("--json", as_json, "JSON for scripts");
    decode
        ->add_option("--page-size", nv_page_size,
                     "refuse values over twice this page size of \"fota\", as the restore "
                     "does (default: no limit)")
        ->type_name("BYTES");
    CLI::App *encode = nv->add_subcommand(
        "encode", "write the stream of a listing (as decode prints it, plus 'tag N' for a raw "
                  "tag byte and '#' comments)");
    encode->add_option("FILE", nv_file, "the listing ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    encode->add_option("-o,--output", nv_output, "the stream ('-': standard output)")
        ->type_name("FILE")
        ->capture_default_str();
    bool nv_no_trailer = false;
    encode->add_flag("--no-trailer", nv_no_trailer,
                     "the records alone, as older devices wrote them: no marker, no trailer");

    // picture render
    CLI::App *picture = app.add_subcommand("picture", "display pictures");
    picture->require_subcommand(1);
    std::string picture_file, picture_output, builtin;
    unsigned scale = 1;
    bool stretch = false;
    CLI::App *render = picture->add_subcommand(
        "render", "an lcd_picture (6-byte header, 4-bit pixels) or a PGM frame of the lab "
                  "display as PNG");
    render->add_option("FILE", picture_file, "the picture ('-': standard input)")
        ->type_name("FILE");
    render
        ->add_option("-b,--builtin", builtin,
                     "instead of FILE, a picture of the device binary: 100 (gImage_100, "
                     "success) or failed (gImage_failed)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"100", "failed"}));
    render->add_option("-o,--output", picture_output, "the PNG file ('-': standard output)")
        ->type_name("FILE")
        ->required();
    render->add_option("-s,--scale", scale, "draw each pixel as an N x N square")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 64));
    render->add_flag("--stretch", stretch,
                     "draw the darkest value present black and the lightest white (pictures "
                     "of the values 0 and 1 are near black otherwise)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and --version print and succeed; every other error is the tool's own line.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        complain("%s (see --help)", e.what());
        return EXIT_USAGE;
    }

    if (*create) {
        if (!manifest.empty() && !read_manifest(manifest, &options.entries))
            return EXIT_REFUSED;
        for (const std::string &arg : entry_args) {
            create_entry entry;
            if (!parse_entry_arg(arg, &entry))
                return EXIT_REFUSED;
            options.entries.push_back(entry);
        }
        for (const std::string &arg : test_entry_args) {
            create_entry entry;
            if (!parse_test_entry_arg(arg, &entry))
                return EXIT_REFUSED;
            options.entries.push_back(entry);
        }
        int64_t n = 0;
        if (!test_size.empty()) {
            if (!parse_number(test_size, true, &n) || n < 0) {
                complain("--test-size: '%s' is not a size", test_size.c_str());
                return EXIT_USAGE;
            }
            options.size = n;
        }
        if (!test_seed.empty()) {
            if (!parse_number(test_seed, false, &n)) {
                complain("--test-seed: '%s' is not a number", test_seed.c_str());
                return EXIT_USAGE;
            }
            options.seed = static_cast<uint64_t>(n);
        }
        if (!test_len_delta.empty() && !parse_number(test_len_delta, false, &options.len_delta)) {
            complain("--test-len-delta: '%s' is not a number", test_len_delta.c_str());
            return EXIT_USAGE;
        }
        for (auto [text, option, set, value] :
             {std::tuple{&test_mask, "--test-mask", &options.set_mask, &options.mask},
              std::tuple{&test_len, "--test-len", &options.set_len, &options.len},
              std::tuple{&test_crc, "--test-crc", &options.set_crc, &options.crc}}) {
            if (text->empty())
                continue;
            if (!parse_u32(*text, value)) {
                complain("%s: '%s' is not a 32-bit unsigned number", option, text->c_str());
                return EXIT_USAGE;
            }
            *set = true;
        }
        if (int status = load_device(&create_device, create, &options.page_size); status != 0)
            return status;
        if (create_device.given) {
            options.device = &create_device.layout;
            options.bad_blocks = create_device.bad_blocks;
        }
        if (!devtable.empty() && !read_devtable(devtable, &options.devtable))
            return EXIT_REFUSED;
        ed25519_key sign_key;
        if (!create_sign_key.empty()) {
            if (!check_compatible(create_compatible))
                return EXIT_USAGE;
            if (!read_ed25519_key(create_sign_key, true, &sign_key))
                return EXIT_REFUSED;
            options.sign_key = &sign_key;
            options.compatible = create_compatible;
        } else if (create->count("--compatible") > 0) {
            complain("--compatible goes with --sign");
            return EXIT_USAGE;
        }
        return create_image(options);
    }
    if (*inspect)
        return inspect_command(image_file, page_size, as_json, !no_list);
    if (*verify) {
        if (int status = load_device(&verify_device, verify, &page_size); status != 0)
            return status;
        verify_policy.compatible_given = verify_compatible->count() > 0;
        if (verify_policy.compatible_given && verify_policy.key_files.empty()) {
            complain("--compatible goes with --key");
            return EXIT_USAGE;
        }
        return verify_command(image_file, page_size, verify_device, verify_policy);
    }
    if (*extract) {
        if (extract_output.empty() == extract_folder.empty()) {
            complain("image extract: give either -o FILE or -C DIR");
            return EXIT_USAGE;
        }
        return extract_command(image_file, entry_word, page_size, extract_output, extract_folder);
    }
    if (*sign.app)
        return run_image_sign(sign);
    if (*decode)
        return nv_decode_command(nv_file, nv_page_size, as_json);
    if (*encode)
        return nv_encode_command(nv_file, nv_output, !nv_no_trailer);
    if (*render) {
        if (picture_file.empty() == builtin.empty()) {
            complain("picture render: give either FILE or --builtin");
            return EXIT_USAGE;
        }
        return render_command(picture_file, builtin, picture_output, scale, stretch);
    }
    return EXIT_USAGE;
}
