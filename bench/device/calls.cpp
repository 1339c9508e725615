// bench-calls: the product's own per-item calls in a loop on the device, to
// set the NV backup's time per item and the flashing's publications beside
// their parts.
//
//   bench-calls qmi ROUNDS        qmi_get_nv of every nvids entry (the
//                                 backup's limit of 2 x 2048 bytes), ROUNDS
//                                 times; then the bare exchange it makes
//                                 (qmi_client_send_msg_sync, message 0x1001),
//                                 as often. The modem must serve.
//   bench-calls log COUNT         uplog_write of one line like the backup's
//   bench-calls progress COUNT    publish_progress: the item file and the
//                                 notifier command
//
// Prints one line per loop: "NAME CALLS SECONDS FAILED" (CLOCK_MONOTONIC).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frontend/progress.h"
#include "nv/backup.h"
#include "nv/nvids.h"
#include "nv/qmi_nv.h"
#include "nv/record.h"
#include "process/uplog.h"
#include "qmi/qmi_client.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void report(const char *name, long calls, double seconds, long failed) {
    printf("%s %ld %.6f %ld\n", name, calls, seconds, failed);
}

int bench_qmi(long rounds) {
    init_qmi();
    static unsigned char value[2 * 2048];
    long failed = 0;
    double start = now();
    for (long r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < NVIDS_COUNT; ++i) {
            uint32_t length = sizeof value;
            if (qmi_get_nv(nvids[i], value, &length) != 0)
                ++failed;
        }
    }
    report("qmi_get_nv", rounds * static_cast<long>(NVIDS_COUNT), now() - start, failed);

    // The same request and response records as qmi_get_nv's, without its log.
    static unsigned char response[2064];
    failed = 0;
    start = now();
    for (long r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < NVIDS_COUNT; ++i) {
            unsigned char request[2] = {static_cast<unsigned char>(nvids[i] & 0xFF),
                                        static_cast<unsigned char>(nvids[i] >> 8)};
            memset(response, 0, sizeof response);
            if (qmi_client_send_msg_sync(dms_user_handle, 0x1001, request, sizeof request, response,
                                         sizeof response, 5000) != 0)
                ++failed;
        }
    }
    report("exchange", rounds * static_cast<long>(NVIDS_COUNT), now() - start, failed);
    uninit_qmi();
    return 0;
}

int bench_log(long count) {
    double start = now();
    for (long i = 0; i < count; ++i)
        uplog_write("write nv %d ok\n", static_cast<int>(i % 60000));
    report("uplog_write", count, now() - start, 0);
    return 0;
}

int bench_progress(long count) {
    double start = now();
    for (long i = 0; i < count; ++i)
        publish_progress(static_cast<int32_t>(i % 100));
    report("publish_progress", count, now() - start, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    long n = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
    if (n > 0 && strcmp(argv[1], "qmi") == 0)
        return bench_qmi(n);
    if (n > 0 && strcmp(argv[1], "log") == 0)
        return bench_log(n);
    if (n > 0 && strcmp(argv[1], "progress") == 0)
        return bench_progress(n);
    fprintf(stderr, "usage: bench-calls qmi ROUNDS | log COUNT | progress COUNT\n");
    return 2;
}
