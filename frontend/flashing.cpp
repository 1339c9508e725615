// The default mode: a firmware image arrives on standard input and is written,
// header and all, into "firmware"; then the modem's NV items are saved and the
// FOTA cookie is set.
#include "frontend/flashing.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cookie/cookie.h"
#include "flash/mtdutils.h"
#include "flash/update_partition.h"
#include "frontend/progress.h"
#include "image/digest_child.h"
#include "image/image.h"
#include "image/signature.h"
#include "image/trust.h"
#include "nv/backup.h"
#include "nv/qmi_nv.h"
#include "process/lock.h"
#include "process/uplog.h"

namespace {

constexpr const char *FIRMWARE_PARTITION = "firmware";

// Closes the writer and logs what it did to "firmware"; its result.
int close_firmware(mtd_writer *writer) {
    const mtd_partition *partition = writer->partition;
    mtd_write_events events;
    const int closed = mtd_write_close(writer, &events);
    uplog_write_events(events, partition);
    return closed;
}

// What one run holds. Released in the run's order: the page buffer first,
// then a writer that a failure left open (its result does not matter then;
// closing still writes out what it collected, and what it marked is logged).
struct flash_run {
    char *page = nullptr;
    mtd_writer *writer = nullptr;
    image_trust_guard trust; // null: the device checks no signature
    digest_child digest;     // with a trust: its digest computed beside the writer

    flash_run() = default;
    flash_run(const flash_run &) = delete;
    flash_run &operator=(const flash_run &) = delete;
    ~flash_run() {
        free(page);
        if (writer != nullptr)
            close_firmware(writer);
    }
};

// body * 100 / len in 64 bits, truncated, and 100 once len body bytes are
// in: bytes behind the image are no progress. len must not be 0.
int32_t percent_of(uint32_t body, uint32_t len) {
    if (body >= len)
        return 100;
    return static_cast<int32_t>(static_cast<uint64_t>(body) * 100 / len);
}

// What may follow the header: the len bytes, a signature block behind them
// (room for the larger version), and one page more of whatever a feeder adds. Input that goes on
// past it is no image of this len, and is neither read on nor written.
uint64_t body_bound(uint32_t page_size, uint32_t len) {
    return static_cast<uint64_t>(len) + SIGNATURE_BLOCK_MAX + page_size;
}

// Streams the rest of standard input through the open writer. Returns 0 when
// the input ended with every byte taken, at least len body bytes seen and no
// more than body_bound().
int stream_body(flash_run &run, uint32_t page_size, uint32_t len) {
    uint32_t body = page_size - IMAGE_HEADER_SIZE;
    const uint64_t bound = body_bound(page_size, len);
    int32_t previous = 0;
    ssize_t got;
    for (;;) {
        got = digest_child_read(&run.digest, 0, run.page, page_size);
        if (got <= 0)
            break;
        if (body + static_cast<uint64_t>(got) > bound) {
            uplog_write("input goes on more than %d bytes past firmware len %d\n",
                        static_cast<int>(bound - len), static_cast<int>(len));
            return -1;
        }
        feed_image_check(run.trust.trust, run.page, static_cast<size_t>(got));
        ssize_t taken = mtd_write_data(run.writer, run.page, static_cast<size_t>(got));
        if (taken != got) {
            uplog_write("write len %d not equal len %d\n", static_cast<int>(taken),
                        static_cast<int>(got));
            return -1;
        }
        body += static_cast<uint32_t>(got);
        // An image without body length has no divisor: nothing is published
        // beyond the 0 of the start.
        if (len == 0)
            continue;
        int32_t percent = percent_of(body, len);
        if (percent != previous && percent != 100)
            publish_progress(percent);
        previous = percent;
    }
    const int read_errno = errno; // the log's own calls must not change it
    uplog_write("read and write finish\n");
    if (got < 0) {
        uplog_write("read data failed errno %d\n", read_errno);
        return -1;
    }
    if (body < len) {
        uplog_write("read len %d shorter than firmware len %d\n", static_cast<int>(body),
                    static_cast<int>(len));
        return -1;
    }
    return 0;
}

// Everything between the first progress and the closing of the modem link.
// Whatever it took is released before it returns.
int flash_image() {
    // The header must lie within the first page.
    uint32_t page_size = 0;
    partition_lookup outcome;
    const mtd_partition *partition =
        find_update_partition(FIRMWARE_PARTITION, IMAGE_HEADER_SIZE, &page_size, &outcome);
    if (partition == nullptr) {
        uplog_partition_lookup(outcome, FIRMWARE_PARTITION);
        return -1;
    }

    flash_run run;
    run.page = static_cast<char *>(malloc(page_size));
    if (run.page == nullptr) {
        uplog_write("can not malloc space\n");
        return -1;
    }

    // The first page must come whole in one read; it carries the header.
    errno = 0;
    ssize_t got = read(0, run.page, page_size);
    if (got != static_cast<ssize_t>(page_size)) {
        uplog_write("read header failed len %d errno %d\n", static_cast<int>(got), errno);
        return -1;
    }
    image_header header = decode_image_header(reinterpret_cast<unsigned char *>(run.page));
    uplog_write("mask:%x, crc:%x, len:%d\n", header.mask, header.crc, static_cast<int>(header.len));
    if (header.mask != IMAGE_MASK) {
        uplog_write("mask not match %x\n", header.mask);
        return -1;
    }
    // A policy that cannot be kept refuses the image before the flash is touched.
    if (load_image_trust(&run.trust.trust) != 0)
        return -1;
    begin_image_check(run.trust.trust, header.len);
    digest_image_beside(run.trust.trust, &run.digest, 0, run.page, page_size);
    feed_image_check(run.trust.trust, run.page, page_size);

    // A cookie left set by an earlier flashing must not survive into the
    // erase of "firmware": an interrupted run would leave it over a half
    // image.
    bool cookie_was_set = false;
    if (clear_fota_cookie_if_set(&cookie_was_set) != 0)
        return -1;
    // The cookie code scanned the partition table afresh.
    partition = mtd_find_partition_by_name(FIRMWARE_PARTITION);
    if (partition == nullptr) {
        uplog_write("can not find partition '%s'\n", FIRMWARE_PARTITION);
        return -1;
    }

    run.writer = mtd_write_partition(partition);
    if (run.writer == nullptr) {
        uplog_write("open mtd partition failed\n");
        return -1;
    }
    ssize_t taken = mtd_write_data(run.writer, run.page, page_size);
    if (taken != static_cast<ssize_t>(page_size)) {
        uplog_write("write len %d not equal len %d\n", static_cast<int>(taken),
                    static_cast<int>(page_size));
        return -1;
    }
    if (stream_body(run, page_size, header.len) != 0)
        return -1;

    // The writer is gone after closing, whatever the result.
    mtd_writer *writer = run.writer;
    run.writer = nullptr;
    if (close_firmware(writer) != 0) {
        uplog_write("close mtd failed\n");
        return -1;
    }
    // Before "fota" is rewritten and the cookie set: a refused image leaves both as they were.
    if (finish_image_check(run.trust.trust) != 0)
        return -1;
    if (backup_nvinfo() < 0)
        return -1;
    if (set_fota_cookie_mtd() != 0) {
        uplog_write("set fota flag failed\n");
        return -1;
    }
    uplog_write("flash firmware success\n");
    return 0;
}

} // namespace

void flash_firmware() {
    // Before anything is touched, the progress of 0 included: it would be
    // published over the running upgrader's.
    const int lock = lock_upgrader();
    if (lock < 0) {
        uplog_write("upgrader exit\n");
        exit(-1);
    }
    // Neither result decides anything: without a modem the image is still
    // flashed, and the NV backup decides the status.
    init_qmi();
    publish_progress(0);
    int status = flash_image();
    uninit_qmi();
    uplog_write("upgrader exit\n");
    unlock_upgrader(lock);
    exit(status);
}
