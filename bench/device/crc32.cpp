// bench-crc32 [KIB]: the image checksum on the device against zlib's crc32
// (libz.so.1, loaded at run time, so the device build needs no zlib of its
// own) and against the plain byte loop, over a buffer of KIB KiB (default
// 256) of pseudo-random bytes. Prints "crc32 NAME MB/S" for ours, zlib and
// the byte loop, the best of ten passes each (CLOCK_MONOTONIC; short passes,
// so that the best misses the device's periodic interrupts), after checking
// that the three agree (ours = ~zlib(~0)) and that ours agrees with the byte
// loop at every length up to 96 bytes from every alignment.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "image/image.h"

namespace {

using zlib_crc32_fn = unsigned long (*)(unsigned long, const unsigned char *, unsigned int);

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const unsigned char *g_data;
size_t g_size;
zlib_crc32_fn g_zlib;

uint32_t ours() {
    return crc32(0u, g_data, g_size);
}

uint32_t theirs() {
    return ~static_cast<uint32_t>(g_zlib(0xFFFFFFFFul, g_data, static_cast<unsigned int>(g_size)));
}

uint32_t byte_loop_over(uint32_t v, const unsigned char *p, size_t count) {
    for (size_t i = 0; i < count; ++i)
        v = CRC32_TAB[(v ^ p[i]) & 0xFFu] ^ (v >> 8);
    return v;
}

uint32_t byte_loop() {
    return byte_loop_over(0, g_data, g_size);
}

// The device's build of crc32 (its steps and its tail) at every short
// length and alignment, against the byte loop.
bool short_lengths_agree() {
    for (size_t from = 0; from < 9; ++from) {
        for (size_t count = 0; count <= 96; ++count) {
            if (crc32(0x1234567u, g_data + from, count) !=
                byte_loop_over(0x1234567u, g_data + from, count)) {
                fprintf(stderr, "crc32 differs from the byte loop at %zu+%zu\n", from, count);
                return false;
            }
        }
    }
    return true;
}

double best_mbps(uint32_t (*f)()) {
    double best = 1e9;
    for (int round = 0; round < 10; ++round) {
        double t = now();
        volatile uint32_t v = f();
        (void)v;
        t = now() - t;
        if (t < best)
            best = t;
    }
    return static_cast<double>(g_size) / best / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    long kib = argc > 1 ? strtol(argv[1], nullptr, 10) : 256;
    if (kib <= 0 || kib > 65536) {
        fprintf(stderr, "usage: bench-crc32 [KIB]\n");
        return 2;
    }
    void *zlib = dlopen("libz.so.1", RTLD_NOW);
    if (zlib == nullptr) {
        fprintf(stderr, "bench-crc32: %s\n", dlerror());
        return 1;
    }
    g_zlib = reinterpret_cast<zlib_crc32_fn>(dlsym(zlib, "crc32"));
    if (g_zlib == nullptr) {
        fprintf(stderr, "bench-crc32: no crc32 in libz.so.1\n");
        return 1;
    }
    g_size = static_cast<size_t>(kib) << 10;
    unsigned char *data = static_cast<unsigned char *>(malloc(g_size));
    if (data == nullptr)
        return 1;
    uint32_t x = 12345;
    for (size_t i = 0; i < g_size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<unsigned char>(x >> 24);
    }
    g_data = data;
    if (!short_lengths_agree())
        return 1;
    if (ours() != theirs() || ours() != byte_loop()) {
        fprintf(stderr, "crc32 results differ: ours %08X zlib %08X bytes %08X\n", ours(), theirs(),
                byte_loop());
        return 1;
    }
    printf("crc32 ours %.1f\n", best_mbps(ours));
    printf("crc32 zlib %.1f\n", best_mbps(theirs));
    printf("crc32 bytes %.1f\n", best_mbps(byte_loop));
    free(data);
    return 0;
}
