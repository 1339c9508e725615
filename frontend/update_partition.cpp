/*
 * Each call scans the partition table afresh before the lookup by name, and the caller's write
 * size is assigned only once all steps have succeeded.
 */
#include "frontend/update_partition.h"

#include "frontend/uplog.h"

const mtd_partition *find_update_partition(const char *name, uint32_t min_write_size,
                                           uint32_t *write_size) {
    // An empty table, result 0, fails here like a scan error.
    if (mtd_scan_partitions() <= 0) {
        uplog_write("scan partition failed\n");
        return nullptr;
    }
    const mtd_partition *partition = mtd_find_partition_by_name(name);
    if (partition == nullptr) {
        uplog_write("can not find partition '%s'\n", name);
        return nullptr;
    }
    uint32_t size = 0;
    // The minimum itself passes: with 512, a size of 512 is accepted and 511 refused.
    if (mtd_partition_info(partition, nullptr, nullptr, &size) != 0 || size < min_write_size) {
        uplog_write("can not get partition info\n");
        return nullptr;
    }
    *write_size = size;
    return partition;
}
