/*
 * Stands in for the two wrapped calls: answer_read() and answer_raise() store the answers in this
 * file's globals, the __wrap_ functions look there on each call, and without a stored answer they
 * go on to the __real_ functions.
 */
#include "stored_floor_double.h"

#include "image/stored_floor.h"

namespace {

bool g_read_set = false, g_raise_set = false;
int g_read_status = 0, g_raise_status = 0;
uint32_t g_floor = 0;
std::vector<uint32_t> g_raises;

} // namespace

// The calls by their linker names (C++ linkage: int read_stored_floor(uint32_t *), int
// raise_stored_floor(uint32_t)).
extern "C" {
int __real__Z17read_stored_floorPj(uint32_t *floor);
int __real__Z18raise_stored_floorj(uint32_t version);

int __wrap__Z17read_stored_floorPj(uint32_t *floor) {
    if (!g_read_set)
        return __real__Z17read_stored_floorPj(floor);
    *floor = g_floor;
    return g_read_status;
}

int __wrap__Z18raise_stored_floorj(uint32_t version) {
    // Recorded before the choice below, so a raise that passes through is recorded too.
    g_raises.push_back(version);
    if (!g_raise_set)
        return __real__Z18raise_stored_floorj(version);
    return g_raise_status;
}
}

namespace stored_floor_double {

void answer_read(int status, uint32_t floor) {
    g_read_set = true;
    g_read_status = status;
    g_floor = floor;
}

void answer_raise(int status) {
    g_raise_set = true;
    g_raise_status = status;
}

const std::vector<uint32_t> &raises() {
    return g_raises;
}

void reset() {
    // The old statuses and floor stay behind but are not read until an answer call replaces them.
    g_read_set = g_raise_set = false;
    g_raises.clear();
}

} // namespace stored_floor_double
