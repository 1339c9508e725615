// Little-endian fields at any alignment, for the codecs of the on-flash and
// on-disk layouts (the image, the NV stream, the stored floor, the preamble).
#pragma once

#include <cstdint>

inline uint32_t load_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le32(uint32_t v, unsigned char *p) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline uint16_t load_le16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void store_le16(uint16_t v, unsigned char *p) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
