// The opening steps that the flashing, the image check and the NV backup
// share: scan the partition table, find one partition by name, learn its
// write size, logging the step that failed.
#pragma once

#include <cstdint>

#include "flash/mtdutils.h"

// The partition called name, with its write size (flash page size) in
// *write_size; null after logging "scan partition failed\n",
// "can not find partition '%s'\n" or "can not get partition info\n". A write
// size below min_write_size counts as geometry that cannot be used.
const mtd_partition *find_update_partition(const char *name, uint32_t min_write_size,
                                           uint32_t *write_size);
