// The record codec of the NV backup stream, in a unit of its own: the host
// tool links it without the backup, the modem access and the flash layer.
#include "nv/backup.h"

void encode_nv_record(const nv_record &record, unsigned char *bytes) {
    bytes[0] = record.tag;
    bytes[1] = static_cast<unsigned char>(record.id & 0xFF);
    bytes[2] = static_cast<unsigned char>(record.id >> 8);
    for (int i = 0; i < 4; ++i)
        bytes[3 + i] = static_cast<unsigned char>((record.length >> (8 * i)) & 0xFF);
}

nv_record decode_nv_record(const unsigned char *bytes) {
    nv_record record;
    record.tag = bytes[0];
    record.id = static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
    record.length = 0;
    for (int i = 0; i < 4; ++i)
        record.length |= static_cast<uint32_t>(bytes[3 + i]) << (8 * i);
    return record;
}
