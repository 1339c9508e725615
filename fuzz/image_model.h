// What the "uncompress" command does with a stored firmware image, written
// from the image format: shared by the extraction's target, which checks the
// command against it, and the host tool's, which checks that an image the
// tool passes is one the device takes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "image/image.h"

namespace image_model {

// The image checksum from zlib's CRC-32, which inverts before and after:
// crc32(v, ...) == ~zlib(~v, ...). An implementation of its own, so the
// device's crc32 is checked on the way, and a fast one.
inline uint32_t checksum(const unsigned char *data, size_t count) {
    if (count == 0)
        return 0;
    return ~static_cast<uint32_t>(::crc32(0xFFFFFFFFul, data, static_cast<uInt>(count)));
}

inline uint32_t le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct tar_run {
    std::string mount_point;
    std::string archive;
};

struct prediction {
    int result = -1;
    std::vector<tar_run> runs;
    std::vector<std::string> cleared;
};

// The mount point of the partition of that name; null when there is no
// such partition or it is not mounted.
using mount_lookup = std::function<const char *(const std::string &name)>;

// The command over the stream the partition reader delivers (the good
// blocks, as many bytes as it holds) with pages of page bytes; the unpacking
// tar run numbered fail_run (from 1) exits with a failure, 0: none. runs are
// the unpacking runs; each is preceded by a test of the same archive.
inline prediction predict(const std::vector<unsigned char> &stream, uint32_t page,
                          const mount_lookup &mount_point_of, unsigned fail_run) {
    prediction p;
    const uint64_t capacity = stream.size();
    if (capacity < IMAGE_HEADER_SIZE || le32(&stream[0]) != IMAGE_MASK)
        return p;
    const uint64_t len = le32(&stream[8]);
    if (IMAGE_HEADER_SIZE + len > capacity ||
        checksum(&stream[IMAGE_HEADER_SIZE], static_cast<size_t>(len)) != le32(&stream[4]))
        return p;
    if (capacity < page)
        return p;
    const unsigned char *table = &stream[IMAGE_HEADER_SIZE];
    const uint32_t table_size = page - static_cast<uint32_t>(IMAGE_HEADER_SIZE);
    // Nothing is unpacked when an entry flagged compressed that the walk
    // reaches, or its payload, is not within image offsets 12 to 12 + len - 1.
    for (uint32_t at = 0; at < table_size && table[at] != 0 && table_size - at >= PTN_ENTRY_SIZE;
         at += PTN_ENTRY_SIZE) {
        const unsigned char *e = table + at;
        if ((le32(e + 16) & PTN_FLAG_COMPRESSED) == 0)
            continue;
        const int64_t offset = static_cast<int32_t>(le32(e + 20));
        const int64_t length = static_cast<int32_t>(le32(e + 24));
        const int64_t end = static_cast<int64_t>(IMAGE_HEADER_SIZE + len);
        if (IMAGE_HEADER_SIZE + at + PTN_ENTRY_SIZE > static_cast<uint64_t>(end) ||
            offset < static_cast<int64_t>(IMAGE_HEADER_SIZE) || length < 0 || offset + length > end)
            return p;
    }
    for (uint32_t at = 0;; at += PTN_ENTRY_SIZE) {
        if (at < table_size && table[at] == 0) {
            p.result = 0;
            return p;
        }
        if (at >= table_size || table_size - at < PTN_ENTRY_SIZE)
            return p;
        const unsigned char *e = table + at;
        const uint32_t flags = le32(e + 16);
        if ((flags & PTN_FLAG_COMPRESSED) == 0)
            continue;
        const std::string name(reinterpret_cast<const char *>(e),
                               strnlen(reinterpret_cast<const char *>(e), PTN_NAME_SIZE));
        const char *mount_point = mount_point_of(name);
        if (mount_point == nullptr)
            return p;
        const int32_t offset = static_cast<int32_t>(le32(e + 20));
        const int32_t length = static_cast<int32_t>(le32(e + 24));
        const uint64_t from = offset > 0 ? static_cast<uint64_t>(offset) : 0;
        const uint64_t count = length > 0 ? static_cast<uint64_t>(length) : 0;
        if (from + count > capacity)
            return p;
        // The payload is copied out and tested (the test passes here) before the clear.
        if ((flags & PTN_FLAG_CLEAR) != 0)
            p.cleared.push_back(mount_point);
        p.runs.push_back(
            {mount_point, std::string(stream.begin() + static_cast<long>(from),
                                      stream.begin() + static_cast<long>(from + count))});
        if (p.runs.size() == fail_run)
            return p;
    }
}

} // namespace image_model
