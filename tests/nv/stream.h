// Backup streams for the NV tests, built from the layout of nv/record.h.
#pragma once

#include <initializer_list>
#include <vector>

#include "image/image.h"
#include "nv/record.h"

namespace nv_stream {

using bytes = std::vector<unsigned char>;

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes header(uint8_t tag, uint16_t id, uint32_t length) {
    bytes out(NV_RECORD_HEADER_SIZE);
    encode_nv_record(nv_record{tag, id, length}, out.data());
    return out;
}

inline bytes item(uint16_t id, const bytes &value) {
    return cat({header(NV_TAG_ITEM, id, static_cast<uint32_t>(value.size())), value});
}

inline bytes marker() {
    return header(NV_MARKER.tag, NV_MARKER.id, NV_MARKER.length);
}

inline bytes trailer(uint32_t magic, uint32_t length, uint32_t crc) {
    bytes out(NV_TRAILER_SIZE);
    encode_nv_trailer(nv_trailer{magic, length, crc}, out.data());
    return out;
}

// The trailer that belongs to stream (up to and including its end record).
inline bytes trailer_of(const bytes &stream) {
    return trailer(NV_TRAILER_MAGIC, static_cast<uint32_t>(stream.size()),
                   crc32(0, stream.data(), stream.size()));
}

// A stream as the backup writes it: the marker, the records, the end tag and
// the trailer.
inline bytes checked(std::initializer_list<bytes> records) {
    bytes stream = cat({marker(), cat(records), bytes{NV_TAG_END}});
    return cat({stream, trailer_of(stream)});
}

} // namespace nv_stream
