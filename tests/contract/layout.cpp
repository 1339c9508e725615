// The lab device's layout, shared by both sides.
#include "backend.h"

namespace contract {

// Turns chip block numbers into partition ones: with first_block 16 and 8 blocks, chip block 18
// becomes 2 and 24 falls outside. An unknown index gives an empty list.
std::vector<uint32_t> expected_bad_blocks(int index) {
    std::vector<uint32_t> bad;
    for (const lab_partition &p : LAB_PARTITIONS) {
        if (p.index != index)
            continue;
        uint32_t blocks = p.size / ERASE_SIZE;
        for (uint32_t chip_block : LAB_BAD_CHIP_BLOCKS)
            if (chip_block >= p.first_block && chip_block < p.first_block + blocks)
                bad.push_back(chip_block - p.first_block);
    }
    return bad;
}

} // namespace contract
