// The flash layer's contract cases run twice: on the host over the kernel
// double, and on the lab device over nandsim behind the real kernel. This is
// what the cases need from either side to prepare flash contents and to look
// at them without going through the code under test.
//
// The device is the lab's: a 128 MiB NAND with 2 KiB pages and 128 KiB
// erase blocks, partitioned as below (lab_chip.h, made from lab/chip.env, the
// chip's one definition), booted with nandsim's initial bad blocks
// LAB_BAD_CHIP_BLOCKS (lab/run --nand badblocks=2,5,512,543,547).
#pragma once

#include "lab_chip.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace contract {

constexpr uint32_t ERASE_SIZE = LAB_CHIP_BLOCK_SIZE;
constexpr uint32_t PAGE_SIZE = LAB_CHIP_PAGE_SIZE;
constexpr uint32_t SUBPAGE_SIZE = LAB_CHIP_SUBPAGE_SIZE;
constexpr uint32_t OOB_SIZE = LAB_CHIP_OOB_SIZE;

struct lab_partition {
    int index;            // N of /dev/mtdN
    const char *name;     // as in /proc/mtd
    uint32_t first_block; // on the chip
    uint32_t size;        // bytes
    bool mounted;         // holds a mounted file system: never written by the cases
};

constexpr lab_partition LAB_PARTITIONS[] = {
    {0, "NAND simulator partition 0", 0, LAB_CHIP_SIZE, true},
    {1, "firmware", LAB_CHIP_FIRMWARE_FIRST, LAB_CHIP_FIRMWARE_BLOCKS *ERASE_SIZE, false},
    {2, "fota", LAB_CHIP_FOTA_FIRST, LAB_CHIP_FOTA_BLOCKS *ERASE_SIZE, false},
    {3, "scrub", LAB_CHIP_SCRUB_FIRST, LAB_CHIP_SCRUB_BLOCKS *ERASE_SIZE, false},
    {4, "system", LAB_CHIP_SYSTEM_FIRST, LAB_CHIP_SYSTEM_BLOCKS *ERASE_SIZE, true},
    {5, "modem", LAB_CHIP_MODEM_FIRST, LAB_CHIP_MODEM_BLOCKS *ERASE_SIZE, true},
};

// Chip blocks marked bad from the start: firmware blocks 2 and 5, the first
// and the last block of fota, block 3 of scrub (lab/scenarios/flash-contract.sh
// picks the same).
constexpr uint32_t LAB_BAD_CHIP_BLOCKS[] = {
    LAB_CHIP_FIRMWARE_FIRST + 2, LAB_CHIP_FIRMWARE_FIRST + 5, LAB_CHIP_FOTA_FIRST,
    LAB_CHIP_FOTA_FIRST + LAB_CHIP_FOTA_BLOCKS - 1, LAB_CHIP_SCRUB_FIRST + 3};

constexpr int FIRMWARE = 1;
constexpr int FOTA = 2;
constexpr int SCRUB = 3;

// The partition's bad blocks (block numbers within it) as the layout has them.
std::vector<uint32_t> expected_bad_blocks(int index);

// ---- one implementation per side ----------------------------------------

// Short name of the side, for messages: "kernel double" or "nandsim".
const char *backend_name();

// Before each case: on the host a fresh simulated device with the lab's
// partitions and bad blocks; on the device nothing to do.
void backend_start();
// After each case; the host forgets the simulated device.
void backend_finish();

// Erases every good block of the partition (bad ones stay as they are).
void backend_erase(int index);

// The flash bytes at offset, as a dump of the chip shows them: bad blocks
// are not skipped.
std::vector<uint8_t> backend_raw_read(int index, uint32_t offset, uint32_t len);

// Programs whole pages at a page offset of an erased area, bad blocks not
// skipped (the cases only program good blocks).
void backend_program(int index, uint32_t offset, const std::vector<uint8_t> &data);

// The partition's bad blocks as the flash reports them.
std::vector<uint32_t> backend_bad_blocks(int index);

struct ecc_counters {
    uint32_t corrected;
    uint32_t failed;
};
ecc_counters backend_ecc(int index);

// Pages of the partition programmed a second time without an erase between,
// or -1 where the side cannot observe it (a real chip keeps no such count;
// there the cases fall back on the data and the ECC counters).
int64_t backend_program_violations(int index);

// Descriptors the process holds, to check that the code under test releases
// what it opened.
uint32_t backend_open_descriptors();

} // namespace contract
