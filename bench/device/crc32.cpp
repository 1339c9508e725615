// bench-crc32 [MIB]: the image checksum on the device against zlib's crc32
// (libz.so.1, loaded at run time, so the device build needs no zlib of its
// own) and against the plain byte loop, over a buffer of MIB MiB (default 1)
// of pseudo-random bytes. Prints "crc32 NAME MB/S" for ours, zlib and the
// byte loop, the best of five passes each (CLOCK_MONOTONIC), after checking
// that the three agree (ours = ~zlib(~0)).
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

uint32_t byte_loop() {
    uint32_t v = 0;
    for (size_t i = 0; i < g_size; ++i)
        v = CRC32_TAB[(v ^ g_data[i]) & 0xFFu] ^ (v >> 8);
    return v;
}

double best_mbps(uint32_t (*f)()) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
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
    long mib = argc > 1 ? strtol(argv[1], nullptr, 10) : 1;
    if (mib <= 0 || mib > 64) {
        fprintf(stderr, "usage: bench-crc32 [MIB]\n");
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
    g_size = static_cast<size_t>(mib) << 20;
    unsigned char *data = static_cast<unsigned char *>(malloc(g_size));
    if (data == nullptr)
        return 1;
    uint32_t x = 12345;
    for (size_t i = 0; i < g_size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<unsigned char>(x >> 24);
    }
    g_data = data;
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
