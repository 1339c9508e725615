// A partition of the kernel double filled as the partition writer leaves
// it: data in the good blocks in order, the rest erased. Blocks can be bad
// from the start (the writer passed over them) or fail their ECC when read
// later (the reader passes over them, data and all).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "kdouble/kdouble.h"

// Stores data on mtd index (blocks of block bytes); bit b of bad and of ecc
// marks block b. Returns the stream a partition reader delivers: the blocks
// neither bad nor failing their ECC. adjust may change that stream (a
// header field, say) before it is written; the change goes where the reader
// finds it.
inline std::vector<unsigned char>
store_partition(int index, uint32_t blocks, uint32_t block, unsigned bad, unsigned ecc,
                const std::vector<unsigned char> &data,
                const std::function<void(std::vector<unsigned char> &)> &adjust = nullptr) {
    std::vector<uint32_t> stored; // blocks the writer used, in order
    for (uint32_t b = 0; b < blocks; ++b) {
        if ((bad >> b) & 1)
            kd::mark_bad(index, b);
        else
            stored.push_back(b);
    }
    std::vector<unsigned char> content(stored.size() * block, 0xFF);
    std::copy_n(data.begin(), std::min(data.size(), content.size()), content.begin());

    std::vector<size_t> readable; // positions in stored of the blocks the reader delivers
    for (size_t i = 0; i < stored.size(); ++i) {
        if ((ecc >> stored[i]) & 1)
            kd::fault_ecc_failed(index, stored[i]);
        else
            readable.push_back(i);
    }
    std::vector<unsigned char> stream(readable.size() * block);
    for (size_t j = 0; j < readable.size(); ++j)
        std::copy_n(content.begin() + static_cast<long>(readable[j] * block), block,
                    stream.begin() + static_cast<long>(j * block));
    if (adjust) {
        adjust(stream);
        for (size_t j = 0; j < readable.size(); ++j)
            std::copy_n(stream.begin() + static_cast<long>(j * block), block,
                        content.begin() + static_cast<long>(readable[j] * block));
    }
    // Erased bytes need no programming.
    for (size_t i = 0; i < stored.size(); ++i) {
        const unsigned char *at = &content[i * block];
        if (std::any_of(at, at + block, [](unsigned char c) { return c != 0xFF; }))
            kd::program(index, stored[i] * block, at, block);
    }
    return stream;
}
