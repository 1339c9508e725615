// bench-sha256 [KIB]: the image digest of the signature check on the device: SHA-256 through
// libcrypto's EVP interface fed in 2048-byte updates (one flash page, as the flashing feeds
// it) and in one update, over a buffer of KIB KiB (default 1024) of pseudo-random bytes.
// Prints "sha256 NAME MB/S" for both, the best of five passes each (CLOCK_MONOTONIC).
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The digest of size bytes in updates of chunk bytes; false when libcrypto fails.
bool digest(const unsigned char *data, size_t size, size_t chunk) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (size_t at = 0; ok && at < size; at += chunk)
        ok = EVP_DigestUpdate(ctx, data + at, size - at < chunk ? size - at : chunk) == 1;
    unsigned char out[32];
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

double best_mbps(const unsigned char *data, size_t size, size_t chunk) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        double t = now();
        if (!digest(data, size, chunk))
            return -1;
        t = now() - t;
        if (t < best)
            best = t;
    }
    return static_cast<double>(size) / best / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    long kib = argc > 1 ? strtol(argv[1], nullptr, 10) : 1024;
    if (kib <= 0 || kib > 65536) {
        fprintf(stderr, "usage: bench-sha256 [KIB]\n");
        return 2;
    }
    const size_t size = static_cast<size_t>(kib) << 10;
    unsigned char *data = static_cast<unsigned char *>(malloc(size));
    if (data == nullptr)
        return 1;
    unsigned x = 12345;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<unsigned char>(x >> 24);
    }
    const double pages = best_mbps(data, size, 2048), whole = best_mbps(data, size, size);
    free(data);
    if (pages < 0 || whole < 0) {
        fprintf(stderr, "bench-sha256: libcrypto failed\n");
        return 1;
    }
    printf("sha256 pages %.1f\n", pages);
    printf("sha256 whole %.1f\n", whole);
    return 0;
}
