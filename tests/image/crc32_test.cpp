/*
 * Checks the image CRC, which runs from a caller's start value without inverting before or after,
 * against fixed values, a bitwise table, a byte loop and zlib. The value returned for one chunk is
 * the start value for the next, and the chunk tests rely on that. Random data comes from fixed
 * seeds, so a failure repeats.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

uint32_t crc_of(uint32_t value, const std::vector<unsigned char> &d, size_t from = 0,
                size_t count = SIZE_MAX) {
    // SIZE_MAX stands for everything from "from" to the end. "from" must not exceed the size, or
    // the unsigned subtraction wraps.
    if (count == SIZE_MAX)
        count = d.size() - from;
    return crc32(value, static_cast<const void *>(d.data() + from), count);
}

uint32_t crc_of(const char *text) {
    return crc32(0u, static_cast<const void *>(text), strlen(text));
}

// zlib's CRC-32 by its exact types (its name is overloaded with ours).
uint32_t zlib_crc(uint32_t value, const unsigned char *data, size_t count) {
    return static_cast<uint32_t>(::crc32(
        static_cast<uLong>(value), static_cast<const Bytef *>(data), static_cast<uInt>(count)));
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> d(n);
    for (auto &b : d)
        b = static_cast<unsigned char>(rng());
    return d;
}

TEST(Crc32, CheckValuesFromZero) {
    EXPECT_EQ(crc_of("123456789"), 0x2DFD2D88u);
    EXPECT_EQ(crc_of("abc"), 0xCA6598D0u);
    EXPECT_EQ(crc_of(""), 0u);
}

TEST(Crc32, TableIsTheReflectedIeeePolynomial) {
    EXPECT_EQ(CRC32_TAB[0], 0x00000000u);
    EXPECT_EQ(CRC32_TAB[1], 0x77073096u);
    EXPECT_EQ(CRC32_TAB[128], 0xEDB88320u);
    EXPECT_EQ(CRC32_TAB[255], 0x2D02EF8Du);
    for (uint32_t n = 0; n < 256; ++n) {
        // Rebuilds the entry bit by bit, low bit first. For n = 128, seven shifts leave 1, and the
        // eighth gives 0 ^ 0xEDB88320, the value expected above.
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        EXPECT_EQ(CRC32_TAB[n], c) << "entry " << n;
    }
}

TEST(Crc32, ZeroLengthReturnsItsInput) {
    const unsigned char byte = 0xA5;
    for (uint32_t v : {0u, 1u, 0x2DFD2D88u, 0xFFFFFFFFu})
        EXPECT_EQ(crc32(v, static_cast<const void *>(&byte), 0), v);
}

TEST(Crc32, ZeroBytesFromZeroStayZero) {
    // No pre- or post-inversion: zero data leaves a zero value at zero.
    const std::vector<unsigned char> zeros(1000, 0);
    EXPECT_EQ(crc_of(0, zeros), 0u);
}

TEST(Crc32, MatchesTheByteLoopAtEveryLengthAndAlignment) {
    const auto d = random_bytes(96, 7);
    // Starts 0 to 8 cover each offset modulo 8, and the counts run from 0 to what is left of the
    // 96 bytes.
    for (size_t from = 0; from < 9; ++from) {
        for (size_t count = 0; from + count <= d.size(); ++count) {
            uint32_t v = 0x1234567u;
            for (size_t i = from; i < from + count; ++i)
                v = CRC32_TAB[(v ^ d[i]) & 0xFFu] ^ (v >> 8);
            ASSERT_EQ(crc_of(0x1234567u, d, from, count), v) << from << "+" << count;
        }
    }
}

TEST(Crc32, ChunkedEqualsWhole) {
    const auto d = random_bytes(10007, 11);
    const uint32_t whole = crc_of(0, d);
    // Sizes just below, at and above 8 and 16. 10007 is prime, so with each size but 1 the last
    // chunk is a short one.
    for (size_t chunk : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 511u, 1024u, 4096u}) {
        uint32_t v = 0;
        for (size_t at = 0; at < d.size(); at += chunk)
            v = crc_of(v, d, at, std::min(chunk, d.size() - at));
        EXPECT_EQ(v, whole) << "chunk " << chunk;
    }
    std::mt19937 rng(5);
    uint32_t v = 0;
    for (size_t at = 0; at < d.size();) {
        // A draw may be 0: that chunk must leave the value as it is, and the loop goes on with the
        // next draw.
        const size_t n = std::min<size_t>(rng() % 300, d.size() - at);
        v = crc_of(v, d, at, n);
        at += n;
    }
    EXPECT_EQ(v, whole) << "random chunks";
}

TEST(Crc32, IsTheComplementOfZlibStartedFromAllOnes) {
    // zlib inverts before and after: ours(v) == ~zlib(~v).
    for (size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u, 1u << 20}) {
        // One spare byte: zlib answers 0 for a null buffer, as an empty
        // vector's may be.
        const auto d = random_bytes(n + 1, static_cast<unsigned>(n));
        // Our start value 0 corresponds to ~0 = 0xFFFFFFFF for zlib; the next check does the same
        // from a value other than zero.
        EXPECT_EQ(crc_of(0, d, 0, n), ~zlib_crc(0xFFFFFFFFu, d.data(), n)) << n << " bytes";
        EXPECT_EQ(crc_of(0xDEADBEEFu, d, 0, n), ~zlib_crc(~0xDEADBEEFu, d.data(), n))
            << n << " bytes";
    }
}

} // namespace
