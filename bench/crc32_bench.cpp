// The image checksum against zlib's crc32 and against the plain byte loop,
// over 1 MiB buffers. Run: bench_crc32 (prints MB/s per variant and the
// ratio ours/zlib at the end).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "image/image.h"

namespace {

constexpr size_t BUFFER_SIZE = 1 << 20;

const std::vector<unsigned char> &buffer() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(BUFFER_SIZE);
        std::mt19937 rng(12345);
        for (auto &b : d)
            b = static_cast<unsigned char>(rng());
        return d;
    }();
    return data;
}

// zlib's routine by its exact types, so the overload with ours is not ambiguous.
uint32_t zlib_crc(uint32_t value, const unsigned char *data, size_t count) {
    return static_cast<uint32_t>(::crc32(
        static_cast<uLong>(value), static_cast<const Bytef *>(data), static_cast<uInt>(count)));
}

uint32_t ours(const std::vector<unsigned char> &d) {
    return crc32(0u, static_cast<const void *>(d.data()), d.size());
}

// zlib computes the inverted form: ours = ~zlib(~0).
uint32_t theirs(const std::vector<unsigned char> &d) {
    return ~zlib_crc(0xFFFFFFFFu, d.data(), d.size());
}

uint32_t byte_loop(const std::vector<unsigned char> &d) {
    uint32_t v = 0;
    for (unsigned char b : d)
        v = CRC32_TAB[(v ^ b) & 0xFFu] ^ (v >> 8);
    return v;
}

template <uint32_t (*F)(const std::vector<unsigned char> &)> void run(benchmark::State &state) {
    const auto &d = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(F(d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d.size()));
}

void BM_crc32_ours(benchmark::State &s) {
    run<ours>(s);
}
void BM_crc32_zlib(benchmark::State &s) {
    run<theirs>(s);
}
void BM_crc32_byte_loop(benchmark::State &s) {
    run<byte_loop>(s);
}

BENCHMARK(BM_crc32_ours);
BENCHMARK(BM_crc32_zlib);
BENCHMARK(BM_crc32_byte_loop);

// Seconds of one 1 MiB pass.
double seconds_of(uint32_t (*f)(const std::vector<unsigned char> &)) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f(buffer()));
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

// Seconds per 1 MiB pass of each variant, the best of many rounds. The three
// take turns within every round, so a change in the machine's load falls on
// all of them alike and the ratios hold on a shared machine.
struct best_passes {
    double ours = 1e9, zlib = 1e9, bytes = 1e9;
};

best_passes best_seconds() {
    best_passes best;
    for (int round = 0; round < 200; ++round) {
        best.ours = std::min(best.ours, seconds_of(ours));
        best.zlib = std::min(best.zlib, seconds_of(theirs));
        if (round % 10 == 0) // about seven times slower: every tenth round
            best.bytes = std::min(best.bytes, seconds_of(byte_loop));
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const auto &d = buffer();
    if (ours(d) != theirs(d) || ours(d) != byte_loop(d)) {
        fprintf(stderr, "crc32 results differ: ours %08X zlib %08X bytes %08X\n", ours(d),
                theirs(d), byte_loop(d));
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const best_passes best = best_seconds();
    const double o = best.ours, z = best.zlib, b = best.bytes;
    printf("crc32 1 MiB: ours %.0f MB/s, zlib %.0f MB/s, byte loop %.0f MB/s; "
           "ours/zlib speed ratio %.2f, ours/byte loop %.2f\n",
           BUFFER_SIZE / o / 1e6, BUFFER_SIZE / z / 1e6, BUFFER_SIZE / b / 1e6, z / o, b / o);
    return 0;
}
