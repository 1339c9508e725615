// What the partition table, the reader and the writer share: the device
// paths of a partition. Private to flash/.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include "flash/mtdutils.h"

namespace mtd_detail {

// A device path of the partition, e.g. "/dev/mtd%d" or "/dev/mtdblock%d".
inline void format_device(char *out, size_t size, const char *pattern, int32_t index) {
    snprintf(out, size, pattern, static_cast<int>(index));
}

// Opens the partition's character device "/dev/mtdN", never to be handed on
// to a program the upgrader runs (a notifier holding "firmware" open
// read-write).
inline int open_device(const mtd_partition *partition, int flags) {
    char path[64];
    format_device(path, sizeof path, "/dev/mtd%d", partition->device_index);
    return open(path, flags | O_CLOEXEC);
}

} // namespace mtd_detail
