// The record and trailer codecs of the NV backup stream, in a unit of their
// own: the host tool links them without the backup, the modem access and
// the flash layer.
#include "nv/record.h"

namespace {

void put_le32(uint32_t value, unsigned char *bytes) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

uint32_t get_le32(const unsigned char *bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

} // namespace

void encode_nv_record(const nv_record &record, unsigned char *bytes) {
    bytes[0] = record.tag;
    bytes[1] = static_cast<unsigned char>(record.id & 0xFF);
    bytes[2] = static_cast<unsigned char>(record.id >> 8);
    put_le32(record.length, bytes + 3);
}

nv_record decode_nv_record(const unsigned char *bytes) {
    nv_record record;
    record.tag = bytes[0];
    record.id = static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
    record.length = get_le32(bytes + 3);
    return record;
}

void encode_nv_trailer(const nv_trailer &trailer, unsigned char *bytes) {
    put_le32(trailer.magic, bytes);
    put_le32(trailer.length, bytes + 4);
    put_le32(trailer.crc, bytes + 8);
}

nv_trailer decode_nv_trailer(const unsigned char *bytes) {
    return nv_trailer{get_le32(bytes), get_le32(bytes + 4), get_le32(bytes + 8)};
}
