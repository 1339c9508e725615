// The stored security floor: the highest security version this device has
// taken, kept on the flash so that it does not fall when an older root file
// system (and with it an older built-in floor) is installed. It only rises,
// and only after an image was unpacked whole.
//
// It lives in the last STORED_FLOOR_AREA_BLOCKS erase blocks of "fota",
// two copies in the last two of them that the kernel does not report bad;
// the NV backup stream, written from the start of "fota", stays in front of
// that area (image/stored_floor.cpp has the layout, the write order and the
// rule for copies that cannot be trusted).
#pragma once

#include <cstdint>

constexpr const char *STORED_FLOOR_PARTITION = "fota";
constexpr uint32_t STORED_FLOOR_AREA_BLOCKS = 4;

// Where the floor's area starts in a partition of size bytes: the NV
// backup's stream must end in front of it. A partition of fewer than twice
// STORED_FLOOR_AREA_BLOCKS erase blocks holds no floor: the whole of it.
constexpr uint32_t stored_floor_area_start(uint32_t size, uint32_t erase_size) {
    return erase_size == 0 || size / erase_size < 2 * STORED_FLOOR_AREA_BLOCKS
               ? size
               : (size / erase_size - STORED_FLOOR_AREA_BLOCKS) * erase_size;
}

// *floor: the recorded floor, 0 on a device that never recorded one. 0, or
// -1 (logged) when no record can be trusted: every image is then refused.
int read_stored_floor(uint32_t *floor);

// Records version when it is above the stored floor; one at or below it
// costs no write (but for a copy that was cut short or lost, which it
// writes again from the other). 0 once the floor is recorded (a new floor
// kept in one copy only is said), or -1 (logged): the floor stays as it was.
int raise_stored_floor(uint32_t version);
