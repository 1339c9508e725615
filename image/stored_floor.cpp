// Placeholder until the record on the flash is in place: nothing is stored.
#include "image/stored_floor.h"

int read_stored_floor(uint32_t *floor) {
    *floor = 0;
    return 0;
}

int raise_stored_floor(uint32_t version) {
    (void)version;
    return 0;
}
