// The host side of the contract: the lab device rebuilt on the kernel double
// before every case, with the same partitions, geometry and bad blocks.
#include "backend.h"
#include "kdouble/kdouble.h"

#include <gtest/gtest.h>

namespace contract {

const char *backend_name() {
    return "kernel double";
}

// The reset comes first, so nothing of an earlier case survives. Bad blocks are marked after their
// device is added, with block numbers relative to the partition.
void backend_start() {
    kd::reset();
    for (const lab_partition &p : LAB_PARTITIONS) {
        kd::add_mtd(p.index, p.name, {p.size, ERASE_SIZE, PAGE_SIZE, SUBPAGE_SIZE});
        for (uint32_t block : expected_bad_blocks(p.index))
            kd::mark_bad(p.index, block);
    }
}

void backend_finish() {
    kd::reset();
}

// The block count comes from the size of the simulated flash. Bad blocks are skipped as on the
// device side, so both sides leave them as they were.
void backend_erase(int index) {
    const std::vector<uint8_t> &raw = kd::flash(index);
    uint32_t blocks = static_cast<uint32_t>(raw.size() / ERASE_SIZE);
    for (uint32_t b = 0; b < blocks; ++b)
        if (!kd::is_bad(index, b))
            kd::erase_raw(index, b);
}

std::vector<uint8_t> backend_raw_read(int index, uint32_t offset, uint32_t len) {
    const std::vector<uint8_t> &raw = kd::flash(index);
    // Two comparisons instead of one sum, which could wrap in 32 bits: 0xFFFFF800 + 0x1000 gives
    // 0x800 and would pass. The first comparison also keeps the subtraction from going below zero.
    if (offset > raw.size() || len > raw.size() - offset) {
        ADD_FAILURE() << "raw read beyond mtd" << index;
        return {};
    }
    return std::vector<uint8_t>(raw.begin() + offset, raw.begin() + offset + len);
}

// The same page checks as on the device side, so a misaligned call fails alike on both.
void backend_program(int index, uint32_t offset, const std::vector<uint8_t> &data) {
    ASSERT_EQ(offset % PAGE_SIZE, 0u);
    ASSERT_EQ(data.size() % PAGE_SIZE, 0u);
    kd::program(index, offset, data.data(), data.size());
}

std::vector<uint32_t> backend_bad_blocks(int index) {
    std::vector<uint32_t> bad;
    uint32_t blocks = static_cast<uint32_t>(kd::flash(index).size() / ERASE_SIZE);
    for (uint32_t b = 0; b < blocks; ++b)
        if (kd::is_bad(index, b))
            bad.push_back(b);
    return bad;
}

ecc_counters backend_ecc(int index) {
    return {kd::ecc_corrected(index), kd::ecc_failed(index)};
}

// A real count, where the device side answers -1.
int64_t backend_program_violations(int index) {
    return kd::program_violations(index);
}

uint32_t backend_open_descriptors() {
    return kd::open_descriptors();
}

} // namespace contract
