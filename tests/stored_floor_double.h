// A double of the stored security floor (image/stored_floor.h), put between the product and the
// record at link time (ld --wrap on the two calls): each answers as set here, and every raise is
// recorded. Until set, both pass through to the record itself.
#pragma once

#include <cstdint>
#include <vector>

namespace stored_floor_double {

// read_stored_floor() answers status with *floor = floor (status -1: no record to trust).
void answer_read(int status, uint32_t floor);
// raise_stored_floor() answers status (and records the version asked for).
void answer_raise(int status);
// The versions raise_stored_floor() was called with since the last reset.
const std::vector<uint32_t> &raises();
// Both calls back to the record itself; the recorded raises forgotten.
void reset();

} // namespace stored_floor_double
