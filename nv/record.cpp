// The record and trailer codecs of the NV backup stream, in a unit of their
// own: the host tool links them without the backup, the modem access and
// the flash layer.
#include "nv/record.h"

#include "base/le.h"

void encode_nv_record(const nv_record &record, unsigned char *bytes) {
    bytes[0] = record.tag;
    store_le16(record.id, bytes + 1);
    store_le32(record.length, bytes + 3);
}

nv_record decode_nv_record(const unsigned char *bytes) {
    nv_record record;
    record.tag = bytes[0];
    record.id = load_le16(bytes + 1);
    record.length = load_le32(bytes + 3);
    return record;
}

void encode_nv_trailer(const nv_trailer &trailer, unsigned char *bytes) {
    store_le32(trailer.magic, bytes);
    store_le32(trailer.length, bytes + 4);
    store_le32(trailer.crc, bytes + 8);
}

nv_trailer decode_nv_trailer(const unsigned char *bytes) {
    return nv_trailer{load_le32(bytes), load_le32(bytes + 4), load_le32(bytes + 8)};
}
