// The upgrader preamble on standard input, read straight from descriptor 0
// so that nothing behind the payload is consumed.
#include <cerrno>
#include <unistd.h>

#include "image/image.h"
#include "process/uplog.h"

namespace {

constexpr size_t PREAMBLE_CHUNK = 1024;

// One 4-byte field in a single read; the read's result.
ssize_t read_field(uint32_t *field) {
    unsigned char bytes[4];
    const ssize_t got = read(0, bytes, sizeof bytes);
    if (got == static_cast<ssize_t>(sizeof bytes))
        *field = load_le32(bytes);
    return got;
}

} // namespace

int remove_upgrader() {
    upgrader_header header{};
    ssize_t got = read_field(&header.mask);
    if (got != 4) {
        uplog_write("read mask failed len %d errno %d\n", static_cast<int>(got), errno);
        return -1;
    }
    if (header.mask != UPGRADER_MASK) {
        uplog_write("mask not match %x\n", header.mask);
        return -1;
    }
    got = read_field(&header.crc);
    if (got != 4) {
        uplog_write("read crc failed len %d errno %d\n", static_cast<int>(got), errno);
        return -1;
    }
    uint32_t len = 0;
    got = read_field(&len);
    if (got != 4) {
        uplog_write("read upgrader len failed len %d errno %d\n", static_cast<int>(got), errno);
        return -1;
    }
    header.upgrader_len = static_cast<int32_t>(len);
    uplog_write("upgrader_len:%d\n", header.upgrader_len);

    // A length of 0 or less reads nothing and is judged like any other:
    // the stored crc must then be the checksum of no bytes, 0.
    unsigned char buffer[PREAMBLE_CHUNK];
    uint32_t crc = 0;
    int32_t remaining = header.upgrader_len;
    while (remaining > 0) {
        const size_t want = static_cast<uint32_t>(remaining) < PREAMBLE_CHUNK
                                ? static_cast<size_t>(remaining)
                                : PREAMBLE_CHUNK;
        got = read(0, buffer, want);
        if (got <= 0) {
            uplog_write("read data failed errno %d\n", errno);
            return -1;
        }
        crc = crc32(crc, buffer, static_cast<size_t>(got));
        remaining -= static_cast<int32_t>(got);
    }
    if (crc != header.crc) {
        uplog_write("crctmp %X not match crc %X\n", crc, header.crc);
        return -1;
    }
    return 0;
}
