// The modem NV items the backup saves (nv/nvids.cpp), in the order they are
// saved, and the long ones among them.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint16_t nvids[];
extern const size_t NVIDS_COUNT; // 1141

// The long items: one record holds the item's value and then its
// companion's (id + NV_LONG_COMPANION_OFFSET), split at the midpoint.
constexpr uint16_t NV_LONG_FIRST = 24972;
constexpr uint16_t NV_LONG_LAST = 24975;
constexpr uint16_t NV_LONG_COMPANION_OFFSET = 30000;

inline bool is_long_nv(uint16_t id) {
    return id >= NV_LONG_FIRST && id <= NV_LONG_LAST;
}
