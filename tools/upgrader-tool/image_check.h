// The walk of a firmware image (or of a raw dump of "firmware", which carries the image and
// the padding behind it) as the device reads it: header, checksum, partition table inside the
// first page, payloads. The decoder is independent of the command line, so it also serves the
// fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"
#include "tar_archive.h"

struct image_entry_report {
    size_t index;
    size_t at; // offset of the entry in the image
    ptn_entry entry;
    std::string name;     // at most 16 characters, never read past the field
    bool name_terminated; // a zero byte within the 16
    int64_t end;          // offset + length
    bool in_file;         // the payload range lies inside the file
    bool covered;         // ... and inside the checksummed bytes
    bool listed;          // a gzip-tar listing was attempted
    bool archive_ok;
    std::string archive_error;
    size_t archive_error_at; // image offset of the fault in the payload
    uint64_t unpacked;       // bytes of the regular files the archive holds
    uint64_t jffs2;          // what its members take on jffs2 (jffs2_bytes)
    std::vector<tar_member> members;
};

struct image_report {
    size_t size = 0;
    size_t page_size = 0;
    bool header_whole = false;
    image_header header{};
    bool mask_ok = false;
    uint64_t covered_end = 0; // 12 + len
    uint32_t crc_computed = 0;
    uint64_t crc_count = 0; // the bytes behind the header that the computed value covers
    bool crc_ok = false;
    bool table_ended = false;
    size_t table_end = 0; // offset of the terminating entry, when table_ended
    std::vector<image_entry_report> entries;
    uint64_t trailing = 0;  // bytes behind 12 + len
    int trailing_byte = -1; // their value when all alike, -1 when mixed or none
    // The first entry flagged compressed that lies, or whose payload lies, outside the
    // checksummed bytes (uncovered_entry), whatever else is wrong; empty when none.
    std::string uncovered;
    // The first fault the device (or the format) stops at; ok when there is none.
    bool ok = true;
    size_t fault_offset = 0;
    std::string fault;
};

// Walks the SIZE bytes at DATA. LIST_ARCHIVES: list the gzip-tar payloads of the entries
// flagged compressed, which also checks that they are such archives, read to their end.
image_report inspect_image(const unsigned char *data, size_t size, size_t page_size,
                           bool list_archives);

// Why the device refuses entry INDEX of an image whose header has LEN: the entry itself or its
// payload lies outside the checksummed bytes 12 up to 12 + LEN, which the signature covers too
// (entry_covered, payload_covered); empty when both lie inside.
std::string uncovered_entry(size_t index, const image_entry_report &row, uint32_t len);

// "compressed,clear" for the two known bits, "-" for none, and any other bits in hexadecimal.
std::string flag_words(uint32_t flags);
