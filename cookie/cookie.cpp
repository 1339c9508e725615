#include "cookie/cookie.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/owners.h"
#include "flash/mtdutils.h"
#include "process/uplog.h"

namespace {

// "scrub" and its page size, or null after "Can't find FOTA\n". A page size
// of 0 is no usable geometry.
const mtd_partition *find_scrub(uint32_t *page_size) {
    mtd_scan_partitions();
    const mtd_partition *partition = mtd_find_partition_by_name(COOKIE_PARTITION);
    if (partition == nullptr || mtd_partition_info(partition, nullptr, nullptr, page_size) != 0 ||
        *page_size == 0) {
        uplog_write("Can't find FOTA\n");
        return nullptr;
    }
    return partition;
}

// How a read of the first page of "scrub" ended.
enum class scrub_read {
    ok,
    failed, // after its message
    // The first usable block (the first one the kernel does not report bad)
    // failed its read or its ECC, or could not be asked about: the reader
    // passed over it, and the page it gave is a later block's, not the
    // cookie's.
    block_unreadable,
};

// Reads the first page of "scrub" into page (page_size bytes).
scrub_read read_scrub_page(const mtd_partition *partition, char *page, uint32_t page_size) {
    mtd_reader_guard rd{mtd_read_partition(partition)};
    if (rd.reader == nullptr) {
        uplog_write("Can't open FOTA\n(%s)\n", strerror(errno));
        return scrub_read::failed;
    }
    if (mtd_read_data(rd.reader, page, page_size) != static_cast<ssize_t>(page_size)) {
        uplog_write("Can't read FOTA\n(%s)\n", strerror(errno));
        return scrub_read::failed;
    }
    return rd.reader->unreadable == 0 ? scrub_read::ok : scrub_read::block_unreadable;
}

void log_block_unreadable() {
    uplog_write("FOTA cookie block cannot be read\n");
}

// After the writer closed: the cookie's readers must find the page in the
// first usable block. The writer verifies the bytes it wrote, not the ECC,
// so a block that gives them back with an uncorrectable error passes there
// and is caught here. page is a scratch page of page_size bytes.
int check_scrub_page(const mtd_partition *partition, bool with_cookie, char *page,
                     uint32_t page_size) {
    switch (read_scrub_page(partition, page, page_size)) {
    case scrub_read::failed:
        return -1;
    case scrub_read::block_unreadable:
        log_block_unreadable();
        return -1;
    case scrub_read::ok:
        break;
    }
    const size_t cookie = with_cookie ? sizeof FOTA_COOKIE : 0;
    bool same = memcmp(page, FOTA_COOKIE, cookie) == 0;
    for (size_t i = cookie; same && i < page_size; ++i)
        same = page[i] == 0;
    if (!same) {
        uplog_write("FOTA cookie reads back otherwise\n");
        return -1;
    }
    return 0;
}

// Rewrites the first usable block of "scrub": the page read back, zeroed,
// with or without the cookie, followed by zeros to the end of the block,
// and reads the page back as the cookie's readers do. A first block that
// cannot be read is written all the same: what it held is discarded, and
// its erase either makes it readable again or has the writer give it up.
// *written tells whether a writer was opened: from then on a failure may
// have left the new page in some block of "scrub".
int write_scrub_cookie(bool with_cookie, bool *written) {
    uint32_t page_size = 0;
    const mtd_partition *partition = find_scrub(&page_size);
    if (partition == nullptr)
        return -1;
    // The cookie must fit into the page it is written with.
    if (with_cookie && page_size < sizeof FOTA_COOKIE) {
        uplog_write("Can't find FOTA\n");
        return -1;
    }
    malloc_ptr<char[]> buf{static_cast<char *>(malloc(page_size))};
    if (buf == nullptr)
        return -1;
    if (read_scrub_page(partition, buf.get(), page_size) == scrub_read::failed)
        return -1;

    memset(buf.get(), 0, page_size);
    if (with_cookie)
        memcpy(buf.get(), FOTA_COOKIE, sizeof FOTA_COOKIE);

    mtd_writer_guard wr{mtd_write_partition(partition)};
    if (wr.writer == nullptr) {
        uplog_write("Can't open FOTA\n(%s)\n", strerror(errno));
        return -1;
    }
    *written = true;
    if (mtd_write_data(wr.writer, buf.get(), page_size) != static_cast<ssize_t>(page_size)) {
        uplog_write_events(wr.writer->events, partition);
        uplog_write("Can't write FOTA\n(%s)\n", strerror(errno));
        return -1;
    }
    mtd_write_events events;
    const int closed = mtd_write_close(wr.release(), &events);
    uplog_write_events(events, partition);
    if (closed != 0) {
        uplog_write("Can't finish FOTA\n(%s)\n", strerror(errno));
        return -1;
    }
    return check_scrub_page(partition, with_cookie, buf.get(), page_size);
}

// read_fota_cookie_mtd, telling a first usable block that cannot be read
// (*unreadable, after its message) from the other failures.
int read_cookie(char *buf, size_t len, bool *unreadable) {
    *unreadable = false;
    uplog_write("Read FOTA cookie.\n");
    if (buf == nullptr || len == 0)
        return -1;
    uint32_t page_size = 0;
    const mtd_partition *partition = find_scrub(&page_size);
    if (partition == nullptr)
        return -1;
    // Only the first page is read; a longer request is not served.
    if (len > page_size)
        return -1;
    malloc_ptr<char[]> page{static_cast<char *>(malloc(page_size))};
    if (page == nullptr)
        return -1;
    switch (read_scrub_page(partition, page.get(), page_size)) {
    case scrub_read::failed:
        return -1;
    case scrub_read::block_unreadable:
        log_block_unreadable();
        *unreadable = true;
        errno = EBADMSG;
        return -1;
    case scrub_read::ok:
        break;
    }
    memcpy(buf, page.get(), len);
    uplog_write("Read FOTA cookie done.\n");
    return 0;
}

} // namespace

int set_fota_cookie_mtd() {
    uplog_write("Set FOTA cookie.\n");
    bool written = false;
    if (write_scrub_cookie(true, &written) == 0) {
        uplog_write("Set FOTA cookie done.\n");
        return 0;
    }
    // A set that fails is no hand-over, yet the cookie may be on flash all
    // the same: a block written and verified before a mark the kernel
    // refused, or before the device's close failed. It is cleared again.
    if (written) {
        uplog_write("Set FOTA cookie failed, clearing it.\n");
        if (reset_fota_cookie_mtd() != 0)
            uplog_write("FOTA cookie may still be set\n");
    }
    return -1;
}

int reset_fota_cookie_mtd() {
    uplog_write("Reset FOTA cookie.\n");
    bool written = false;
    if (write_scrub_cookie(false, &written) != 0)
        return -1;
    uplog_write("Reset FOTA cookie done.\n");
    return 0;
}

int read_fota_cookie_mtd(char *buf, size_t len) {
    bool unreadable = false;
    return read_cookie(buf, len, &unreadable);
}

int clear_fota_cookie_if_set(bool *was_set) {
    *was_set = false;
    unsigned char cookie[sizeof FOTA_COOKIE];
    bool unreadable = false;
    if (read_cookie(reinterpret_cast<char *>(cookie), sizeof cookie, &unreadable) == 0) {
        if (memcmp(cookie, FOTA_COOKIE, sizeof cookie) != 0)
            return 0;
        *was_set = true;
        if (reset_fota_cookie_mtd() == 0)
            return 0;
        uplog_write("clear fota flag failed\n");
        return -1;
    }
    // A cookie block that cannot be read may hold the cookie, and the
    // update mode may read its bytes raw: it is cleared as a set one is,
    // and counts as not set (no hand-over is made again over what nobody
    // could read). A clear that fails stops the write.
    if (unreadable) {
        if (reset_fota_cookie_mtd() == 0)
            return 0;
        uplog_write("clear fota flag failed\n");
        return -1;
    }
    // Without a "scrub" there is no cookie to hand over. One that exists but
    // cannot be read may hold it.
    if (mtd_scan_partitions() > 0 && mtd_find_partition_by_name(COOKIE_PARTITION) == nullptr)
        return 0;
    uplog_write("read fota flag failed\n");
    return -1;
}

int upgrader_get() {
    unsigned char cookie[sizeof FOTA_COOKIE] = {};
    if (read_fota_cookie_mtd(reinterpret_cast<char *>(cookie), sizeof cookie) == 0) {
        printf("%02hhx%02hhx%02hhx%02hhx\n", cookie[0], cookie[1], cookie[2], cookie[3]);
        fflush(stdout);
    } else {
        uplog_write("failed to read fota\n");
        // The one sign on the command's own streams: no digits, this line.
        fprintf(stderr, "upgrader: FOTA cookie cannot be read\n");
    }
    return 0;
}

int upgrader_set() {
    if (set_fota_cookie_mtd() < 0)
        uplog_write("failed to set fota\n");
    else
        uplog_write("success to set fota\n");
    return 0;
}

int upgrader_clear() {
    if (reset_fota_cookie_mtd() < 0)
        uplog_write("failed to reset fota\n");
    else
        uplog_write("success to reset fota\n");
    return 0;
}
