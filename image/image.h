// The firmware image and the upgrader preamble: one definition of their
// on-disk layouts, shared by the device binary and the host tools.
// All fields are little-endian and packed; use the encode/decode helpers
// rather than copying structs over raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/le.h"

constexpr uint32_t IMAGE_MASK = 0x12345678;
constexpr uint32_t UPGRADER_MASK = 0x87654321;
constexpr uint32_t PTN_FLAG_COMPRESSED = 1u << 0;
constexpr uint32_t PTN_FLAG_CLEAR = 1u << 1;

constexpr size_t IMAGE_HEADER_SIZE = 12;
constexpr size_t PTN_ENTRY_SIZE = 28;
constexpr size_t PTN_NAME_SIZE = 16;
constexpr size_t UPGRADER_HEADER_SIZE = 12;

// Image offset 0: magic, checksum of the len bytes after the header, len.
struct image_header {
    uint32_t mask;
    uint32_t crc;
    uint32_t len;
};

// One entry of the partition table that follows the header.
struct ptn_entry {
    char name[PTN_NAME_SIZE]; // zero-terminated partition name
    uint32_t flags;           // PTN_FLAG_*
    int32_t offset;           // payload position from image offset 0
    int32_t length;           // payload size in bytes
};

// The preamble in front of an upgrader payload on standard input.
struct upgrader_header {
    uint32_t mask;
    uint32_t crc;
    int32_t upgrader_len;
};

// The records mirror the on-flash layouts field for field; the codecs below
// still go byte by byte, so host padding and byte order never matter.
static_assert(sizeof(image_header) == IMAGE_HEADER_SIZE);
static_assert(sizeof(ptn_entry) == PTN_ENTRY_SIZE);
static_assert(sizeof(upgrader_header) == UPGRADER_HEADER_SIZE);

// The bytes the checksum (and a signature) vouch for: image offsets 12 up to
// 12 + len. An entry flagged compressed is unpacked only when it and its
// payload lie wholly inside them; AT is the entry's image offset.
inline bool entry_covered(uint64_t at, uint32_t len) {
    return at >= IMAGE_HEADER_SIZE && at + PTN_ENTRY_SIZE <= IMAGE_HEADER_SIZE + uint64_t{len};
}
inline bool payload_covered(const ptn_entry &entry, uint32_t len) {
    return entry.offset >= static_cast<int32_t>(IMAGE_HEADER_SIZE) && entry.length >= 0 &&
           static_cast<uint64_t>(entry.offset) + static_cast<uint64_t>(entry.length) <=
               IMAGE_HEADER_SIZE + uint64_t{len};
}

image_header decode_image_header(const unsigned char *bytes);
void encode_image_header(const image_header &header, unsigned char *bytes);
// One step of the walk through the partition table, shared by the device
// and the tool: what lies at offset at of a table of size bytes (the first
// page behind the header, or as much of it as there is). The walk goes on
// PTN_ENTRY_SIZE bytes further after an entry.
enum class ptn_step {
    entry,     // a whole entry
    end,       // the ending entry, its first name byte 0
    no_end,    // the table's bytes ran out before an ending entry
    cut_short, // an entry that runs past the table's bytes
};
inline ptn_step ptn_table_step(const unsigned char *table, size_t size, size_t at) {
    if (at >= size)
        return ptn_step::no_end;
    if (table[at] == 0)
        return ptn_step::end;
    if (size - at < PTN_ENTRY_SIZE)
        return ptn_step::cut_short;
    return ptn_step::entry;
}

ptn_entry decode_ptn_entry(const unsigned char *bytes);
void encode_ptn_entry(const ptn_entry &entry, unsigned char *bytes);
upgrader_header decode_upgrader_header(const unsigned char *bytes);
void encode_upgrader_header(const upgrader_header &header, unsigned char *bytes);

// The reflected IEEE 802.3 table (polynomial 0xEDB88320).
extern const uint32_t CRC32_TAB[256];

// The image checksum: table-driven CRC without pre- or post-inversion.
// Starts from 0; the value may be carried from chunk to chunk.
uint32_t crc32(uint32_t value, const void *data, size_t count);

// Reads an upgrader preamble and payload from descriptor 0 and checks the
// payload's checksum. 0 on a match, -1 otherwise.
int remove_upgrader();
