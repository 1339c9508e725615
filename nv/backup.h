// The NV backup: the items of nvids saved as a record stream into "fota".
#pragma once

#include <cstddef>
#include <cstdint>

// The record stream, one definition shared with the host tools:
// tag (1 byte), then for tags 1 and 2 the id (2) and the value length (4),
// little-endian, then for tag 1 the value.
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

extern const uint16_t nvids[];
extern const size_t NVIDS_COUNT; // 1141

// 0 when the whole table was walked and the end tag written; -1 otherwise.
int backup_nvinfo();

// The "backup" command: always 0.
int upgrader_backup();
