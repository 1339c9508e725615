// Shared by the fuzz targets: what a target checks besides the sanitizers.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// A broken rule is a crash, so libFuzzer keeps the input that broke it. The
// message goes where the sanitizers report: fuzz/run closes the product's
// standard error.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            char fuzz_message[512];                                                                \
            snprintf(fuzz_message, sizeof fuzz_message, "check failed: %s:%d: %s", __FILE__,       \
                     __LINE__, #cond);                                                             \
            __sanitizer_report_error_summary(fuzz_message);                                        \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// A small hash of the input, to pick among the failure paths one input drives.
inline unsigned fuzz_hash(const unsigned char *data, size_t size) {
    unsigned h = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

// Called first by every target's LLVMFuzzerInitialize, before libFuzzer reads
// its flags: puts these defaults in front of the command line's flags.
//
// The kernel double wraps sleep() for the whole executable, libFuzzer's own
// calls included, and it is not made for threads: libFuzzer's memory watcher
// thread sleeps a second at a time, so it stays off (-rss_limit_mb=0), and a
// limit on single allocations takes its place. The watcher's other uses
// (-jobs, -fork) run commands through the wrapped system(): use fuzz/run.
inline void fuzz_defaults(int *argc, char ***argv) {
    static std::vector<char *> args;
    static char rss[] = "-rss_limit_mb=0";
    static char malloc_limit[] = "-malloc_limit_mb=2048";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, {rss, malloc_limit});
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}
