// The opening steps that the flashing, the image check and the NV backup
// share: scan the partition table, find one partition by name, learn its
// write size. Which step failed goes back to the caller, who logs it
// (uplog_partition_lookup).
#pragma once

#include <cstdint>

#include "flash/mtdutils.h"

enum class partition_lookup {
    found,
    not_scanned, // the partition table could not be read
    not_found,   // no partition of that name
    no_info,     // its geometry could not be read, or cannot be used
};

// The partition called name, with its write size (flash page size) in
// *write_size; null otherwise, with the step that failed in *outcome. A
// write size below min_write_size counts as geometry that cannot be used.
const mtd_partition *find_update_partition(const char *name, uint32_t min_write_size,
                                           uint32_t *write_size, partition_lookup *outcome);
