// The stored security floor: the highest security version this device has
// taken, kept on the flash so that it does not fall when an older root file
// system (and with it an older built-in floor) is installed. It only rises,
// and only after an image was unpacked whole.
#pragma once

#include <cstdint>

// *floor: the recorded floor, 0 on a device that never recorded one. 0, or
// -1 (logged) when no record can be trusted: every image is then refused.
int read_stored_floor(uint32_t *floor);

// Records version when it is above the stored floor; one at or below it
// costs no write. 0, or -1 (logged).
int raise_stored_floor(uint32_t version);
