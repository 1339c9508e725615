// A device's flash layout as its own "/proc/mtd" and "/proc/mounts" show it, and whether an
// image fits it: the partitions "uncompress" unpacks into, the size of "firmware".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct device_partition {
    int index; // N of /dev/mtdN
    uint64_t size, erase_size;
    uint32_t write_size; // 0 when the text has no write-size column
    std::string name;
};

struct device_mount {
    std::string device, mount_point;
};

struct device_layout {
    std::string mtd_file, mounts_file; // as named in messages; mounts_file empty: not given
    std::vector<device_partition> partitions;
    std::vector<device_mount> mounts;
};

// The partitions of a "/proc/mtd" text, read as the device reads it: the first 2047 bytes, one
// line "mtdN: SIZE ERASESIZE \"NAME\"" (hexadecimal; a write-size column before the name where
// the kernel prints one) per partition, N from 0 to 31, other lines passed over.
std::vector<device_partition> parse_proc_mtd(const std::string &text);
// The mounted volumes of a "/proc/mounts" text, also from its first 2047 bytes: the device and
// the mount point of each line, as the device keeps them (63 characters at most).
std::vector<device_mount> parse_proc_mounts(const std::string &text);

// Reads MTD_FILE and, when not empty, MOUNTS_FILE. False, with a message, when a file cannot be
// read or the mtd text has no partition "firmware".
bool read_device_layout(const std::string &mtd_file, const std::string &mounts_file,
                        device_layout *layout);
const device_partition *find_partition(const device_layout &layout, const std::string &name);

// The share of bad blocks a partition of BLOCKS erase blocks is kept free for by default: the
// NAND datasheets of the device's class of chips (1 Gbit SLC, 1024 blocks) guarantee at least
// 1004 good blocks of 1024 over the chip's life, 20 in 1024, rounded up over the partition.
uint64_t default_bad_blocks(uint64_t blocks);

// One table entry as far as the layout is concerned.
struct layout_entry {
    size_t index;
    std::string name;
    uint32_t flags;
    bool sized;        // the unpacked size is known
    uint64_t unpacked; // bytes of the regular files in its archive
};

struct layout_verdict {
    bool ok = true;
    std::string fault;
    uint64_t firmware_blocks = 0, image_blocks = 0, bad_blocks = 0;
};

// Checks an image of IMAGE_SIZE bytes with ENTRIES against LAYOUT: the image fits "firmware"
// with BAD_BLOCKS of its blocks kept for bad ones (-1: default_bad_blocks), every entry flagged
// compressed names a partition the device has, mounted from its own block device when the
// mounts are known, and unpacks to no more than that partition holds.
layout_verdict check_layout(const device_layout &layout, uint64_t image_size,
                            const std::vector<layout_entry> &entries, int64_t bad_blocks);
