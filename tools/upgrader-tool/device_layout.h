// A device's flash layout as its own "/proc/mtd" and "/proc/mounts" show it, and whether an
// image fits it: the partitions "uncompress" unpacks into, the size of "firmware". The texts are
// read by the device's own code (flash/mtd_table.cpp, volumes/mounts.cpp) into its process-wide
// tables, so the tool finds in them what the device would: one layout per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct device_layout {
    std::string mtd_file, mounts_file; // as named in messages; mounts_file empty: not given
};

// Reads MTD_FILE and, when not empty, MOUNTS_FILE, each as the device reads its file (the first
// 2047 bytes of /proc/mtd, the whole of /proc/mounts). False, with a message, when a file cannot
// be read or the device would find no partition "firmware" in the mtd text.
bool read_device_layout(const std::string &mtd_file, const std::string &mounts_file,
                        device_layout *layout);

// The share of bad blocks a partition of BLOCKS erase blocks is kept free for by default: the
// NAND datasheets of the device's class of chips (1 Gbit SLC, 1024 blocks) guarantee at least
// 1004 good blocks of 1024 over the chip's life, 20 in 1024, rounded up over the partition.
uint64_t default_bad_blocks(uint64_t blocks);

// The bytes a jffs2 file system on a partition of SIZE bytes in erase blocks of ERASE bytes
// takes in data and nodes: the blocks the kernel keeps back from writes (2, and 2 % of the
// size with 100 bytes a block, in whole blocks), and of each other block all but 4 KiB (the
// node that no longer fits at its end, and the block's summary).
uint64_t jffs2_capacity(uint64_t size, uint64_t erase);

// One table entry as far as the layout is concerned.
struct layout_entry {
    size_t index;
    std::string name;
    uint32_t flags;
    bool sized;        // the unpacked size is known
    uint64_t unpacked; // bytes of the regular files in its archive
    uint64_t jffs2;    // what its members take on jffs2, uncompressed
};

struct layout_verdict {
    bool ok = true;
    std::string fault;
    uint64_t firmware_blocks = 0, image_blocks = 0, bad_blocks = 0;
};

// Checks an image of IMAGE_SIZE bytes with ENTRIES against LAYOUT: the image fits "firmware"
// with BAD_BLOCKS of its blocks kept for bad ones (-1: default_bad_blocks), every entry flagged
// compressed names a partition the device has, mounted from its own block device when the
// mounts are known, and unpacks to no more than that partition holds (on a jffs2 mount, no
// more than jffs2_capacity in jffs2_bytes: jffs2 may compress, but what does not compress must
// fit too).
layout_verdict check_layout(const device_layout &layout, uint64_t image_size,
                            const std::vector<layout_entry> &entries, int64_t bad_blocks);
