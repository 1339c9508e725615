// stored-floor read | stored-floor raise VERSION: the stored security floor
// as the upgrader keeps it in "fota", for the lab (the product records it
// only after an "uncompress" that ended 0). read prints the floor and ends
// with 0, or with 1 when no record can be trusted; raise ends with 0, or 1.
// Their lines go to the upgrade log as the upgrader's do.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/stored_floor.h"

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "read") == 0) {
        uint32_t floor = 0;
        if (read_stored_floor(&floor) != 0)
            return 1;
        printf("%u\n", floor);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "raise") == 0) {
        char *end = nullptr;
        errno = 0;
        const unsigned long version = strtoul(argv[2], &end, 10);
        if (errno == 0 && end != argv[2] && *end == '\0' && version <= UINT32_MAX)
            return raise_stored_floor(static_cast<uint32_t>(version)) == 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: stored-floor read | stored-floor raise VERSION\n");
    return 2;
}
