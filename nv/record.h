// The NV backup's record stream as it lies in "fota": its records, tags,
// marker and trailer, and their codecs (nv/record.cpp), one definition shared
// with the host tools.
#pragma once

#include <cstddef>
#include <cstdint>

// A record: its tag (1 byte), then for tags 1 and 2 the id (2) and the
// value length (4), little-endian, then for tag 1 the value.
constexpr uint8_t NV_TAG_END = 0;
constexpr uint8_t NV_TAG_ITEM = 1;
constexpr uint8_t NV_TAG_NO_VALUE = 2;
constexpr size_t NV_RECORD_HEADER_SIZE = 7;

struct nv_record {
    uint8_t tag;
    uint16_t id;
    uint32_t length;
};

void encode_nv_record(const nv_record &record, unsigned char *bytes); // 7 bytes
nv_record decode_nv_record(const unsigned char *bytes);

// The checked stream. It opens with the marker, a tag-2 record (read
// elsewhere as an id and a length and passed over) saying that a trailer
// follows the end record:
//   magic (4 bytes), the stream's length from its first byte up to and
//   including the end record (4), crc32 from 0 of those bytes (4),
// all little-endian. A stream without the marker is an older backup and has
// no trailer.
constexpr uint32_t NV_TRAILER_MAGIC = 0x5254564E; // "NVTR" on flash
constexpr uint16_t NV_MARKER_ID = 0xFFFF;         // outside the id table and its companions
constexpr size_t NV_TRAILER_SIZE = 12;

struct nv_trailer {
    uint32_t magic;
    uint32_t length;
    uint32_t crc;
};

constexpr nv_record NV_MARKER = {NV_TAG_NO_VALUE, NV_MARKER_ID, NV_TRAILER_MAGIC};

inline bool is_nv_marker(const nv_record &record) {
    return record.tag == NV_MARKER.tag && record.id == NV_MARKER.id &&
           record.length == NV_MARKER.length;
}

void encode_nv_trailer(const nv_trailer &trailer, unsigned char *bytes); // 12 bytes
nv_trailer decode_nv_trailer(const unsigned char *bytes);
