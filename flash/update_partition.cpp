#include "flash/update_partition.h"

const mtd_partition *find_update_partition(const char *name, uint32_t min_write_size,
                                           uint32_t *write_size, partition_lookup *outcome) {
    if (mtd_scan_partitions() <= 0) {
        *outcome = partition_lookup::not_scanned;
        return nullptr;
    }
    const mtd_partition *partition = mtd_find_partition_by_name(name);
    if (partition == nullptr) {
        *outcome = partition_lookup::not_found;
        return nullptr;
    }
    uint32_t size = 0;
    if (mtd_partition_info(partition, nullptr, nullptr, &size) != 0 || size < min_write_size) {
        *outcome = partition_lookup::no_info;
        return nullptr;
    }
    *write_size = size;
    *outcome = partition_lookup::found;
    return partition;
}
