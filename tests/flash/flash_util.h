// Helpers shared by the flash layer's tests.
#pragma once

#include "capture.h"
#include "flash/mtdutils.h"
#include "kdouble/kdouble.h"

#include <cstdio>
#include <string>
#include <vector>

namespace flash_test {

// A small NAND: 8 blocks of 16 KiB in 512-byte pages.
constexpr uint32_t E = 0x4000;
constexpr uint32_t PAGE = 0x200;
constexpr uint32_t BLOCKS = 8;
inline kd::geometry small(uint32_t blocks = BLOCKS) {
    return {blocks * E, E, PAGE};
}

// Recognisable data: byte i of the stream is a function of i and seed.
inline std::vector<char> pattern(size_t len, unsigned seed = 1) {
    std::vector<char> data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<char>((i * 7 + seed * 31 + (i >> 9)) & 0xFF);
    return data;
}

// The raw bytes of one block of the device.
inline std::vector<char> block_of(int index, uint32_t block, uint32_t erase_size = E) {
    const std::vector<uint8_t> &raw = kd::flash(index);
    return std::vector<char>(raw.begin() + block * erase_size,
                             raw.begin() + (block + 1) * erase_size);
}

inline std::vector<char> slice(const std::vector<char> &data, size_t from, size_t len) {
    return std::vector<char>(data.begin() + from, data.begin() + from + len);
}

// One device "/dev/mtd<index>" named name, scanned and looked up.
inline const mtd_partition *scanned(int index, const char *name, kd::geometry g = small()) {
    kd::add_mtd(index, name, g);
    if (mtd_scan_partitions() <= 0)
        return nullptr;
    return mtd_find_partition_by_name(name);
}

} // namespace flash_test
