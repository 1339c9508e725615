#include "image_check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files.h"

namespace {

[[gnu::format(printf, 1, 2)]] std::string text_of(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    return text;
}

[[gnu::format(printf, 3, 4)]] void set_fault(image_report *report, size_t offset,
                                             const char *format, ...) {
    if (!report->ok)
        return;
    va_list args;
    va_start(args, format);
    report->fault = format_text(format, args);
    va_end(args);
    report->ok = false;
    report->fault_offset = offset;
}

void check_payload(const unsigned char *data, image_report *report, image_entry_report *row,
                   bool list_archives) {
    const ptn_entry &e = row->entry;
    int64_t size = static_cast<int64_t>(report->size);
    row->in_file = e.offset >= 0 && e.length >= 0 && row->end <= size;
    row->covered = row->in_file && payload_covered(e, report->header.len);
    // The device passes over entries without the compressed flag.
    if ((e.flags & PTN_FLAG_COMPRESSED) == 0)
        return;
    const char *name = row->name.c_str();
    const std::string outside = uncovered_entry(row->index, *row, report->header.len);
    if (report->uncovered.empty())
        report->uncovered = outside;
    if (e.offset < 0) {
        set_fault(report, row->at + 20, "entry %zu (%s): payload offset %" PRId32 " is negative",
                  row->index, name, e.offset);
        return;
    }
    if (e.length <= 0) {
        set_fault(report, row->at + 24,
                  "entry %zu (%s): payload length %" PRId32 " holds no archive", row->index, name,
                  e.length);
        return;
    }
    if (!row->in_file) {
        set_fault(report, report->size,
                  "entry %zu (%s): payload %" PRId32 " to %" PRId64
                  " runs past the end of the file",
                  row->index, name, e.offset, row->end);
        return;
    }
    if (!outside.empty()) {
        set_fault(report, row->at, "%s", outside.c_str());
        return;
    }
    if (!list_archives)
        return;
    row->listed = true;
    gzip_tar_listing listing = list_gzip_tar(data + e.offset, static_cast<size_t>(e.length));
    row->members = std::move(listing.members);
    row->archive_ok = listing.ok;
    row->archive_error = listing.error;
    row->archive_error_at = static_cast<size_t>(e.offset) + listing.error_at;
    row->unpacked = listing.unpacked;
    row->jffs2 = listing.jffs2;
    if (!row->archive_ok)
        set_fault(report, row->archive_error_at,
                  "entry %zu (%s): payload is not a sound gzip tar archive: %s", row->index, name,
                  row->archive_error.c_str());
}

} // namespace

std::string uncovered_entry(size_t index, const image_entry_report &row, uint32_t len) {
    const uint64_t end = IMAGE_HEADER_SIZE + uint64_t{len};
    if (!entry_covered(row.at, len))
        return text_of("entry %zu (%s) at offset %zu lies outside the checksummed bytes 12 "
                       "to %" PRIu64 ": the device refuses it",
                       index, row.name.c_str(), row.at, end);
    if (!payload_covered(row.entry, len))
        return text_of("entry %zu (%s): payload %" PRId32 " to %" PRId64
                       " lies outside the checksummed bytes 12 to %" PRIu64
                       ": the device refuses it",
                       index, row.name.c_str(), row.entry.offset, row.end, end);
    return "";
}

std::string flag_words(uint32_t flags) {
    std::string words;
    if (flags & PTN_FLAG_COMPRESSED)
        words = "compressed";
    if (flags & PTN_FLAG_CLEAR)
        words += words.empty() ? "clear" : ",clear";
    // Bits without a name are kept visible in hexadecimal, behind a comma when a word precedes
    // them.
    uint32_t rest = flags & ~(PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR);
    if (rest != 0) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%" PRIx32, rest);
        words += words.empty() ? hex : std::string(",") + hex;
    }
    return words.empty() ? std::string("-") : words;
}

image_report inspect_image(const unsigned char *data, size_t size, size_t page_size,
                           bool list_archives) {
    image_report report;
    report.size = size;
    report.page_size = page_size;
    if (size < IMAGE_HEADER_SIZE) {
        set_fault(&report, size, "the file ends within the 12-byte header (%zu bytes)", size);
        return report;
    }
    report.header_whole = true;
    report.header = decode_image_header(data);
    report.mask_ok = report.header.mask == IMAGE_MASK;
    report.covered_end = IMAGE_HEADER_SIZE + static_cast<uint64_t>(report.header.len);
    report.crc_count = report.header.len;
    if (report.covered_end > size)
        report.crc_count = size - IMAGE_HEADER_SIZE;
    report.crc_computed = crc32(0, data + IMAGE_HEADER_SIZE, static_cast<size_t>(report.crc_count));
    report.crc_ok = report.covered_end <= size && report.crc_computed == report.header.crc;
    if (report.covered_end < size) {
        report.trailing = size - report.covered_end;
        report.trailing_byte = data[report.covered_end];
        for (size_t i = static_cast<size_t>(report.covered_end); i < size; ++i) {
            if (data[i] != report.trailing_byte) {
                report.trailing_byte = -1;
                break;
            }
        }
    }

    if (!report.mask_ok)
        set_fault(&report, 0, "mask 0x%08" PRIx32 " is not 0x%08" PRIx32, report.header.mask,
                  IMAGE_MASK);
    if (size < page_size)
        set_fault(&report, size,
                  "the file ends before its first page of %zu bytes, which the device takes in "
                  "one read",
                  page_size);
    if (report.covered_end > size)
        set_fault(&report, 8, "len %" PRIu32 " reaches offset %" PRIu64 ", past the end at %zu",
                  report.header.len, report.covered_end, size);
    else if (!report.crc_ok)
        set_fault(&report, 4,
                  "crc 0x%08" PRIX32 " stored, 0x%08" PRIX32 " computed over the %" PRIu64
                  " bytes behind the header",
                  report.header.crc, report.crc_computed, report.crc_count);

    // The table: entries from offset 12 on, each wholly within the first page (and the
    // file), ended by an entry whose first name byte is 0, which lies within the page too.
    size_t limit = page_size < size ? page_size : size;
    size_t at = IMAGE_HEADER_SIZE;
    for (size_t index = 0;; ++index, at += PTN_ENTRY_SIZE) {
        const ptn_step step = ptn_table_step(data, limit, at);
        if (step == ptn_step::no_end) {
            set_fault(&report, at, "the table has no end within the first %zu bytes", limit);
            break;
        }
        if (step == ptn_step::end) {
            report.table_ended = true;
            report.table_end = at;
            break;
        }
        if (step == ptn_step::cut_short) {
            set_fault(&report, at, "entry %zu runs past the first %zu bytes", index, limit);
            break;
        }
        image_entry_report row{};
        row.index = index;
        row.at = at;
        row.entry = decode_ptn_entry(data + at);
        row.name_terminated = memchr(data + at, 0, PTN_NAME_SIZE) != nullptr;
        row.name = std::string(row.entry.name, strnlen(row.entry.name, PTN_NAME_SIZE));
        row.end = static_cast<int64_t>(row.entry.offset) + row.entry.length;
        if (!row.name_terminated)
            set_fault(&report, at, "the name of entry %zu fills 16 bytes without an ending zero",
                      index);
        report.entries.push_back(row);
    }
    for (image_entry_report &row : report.entries)
        check_payload(data, &report, &row, list_archives);
    return report;
}
