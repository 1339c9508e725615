// The partition reader: a buffered stream of the partition's good blocks,
// passing over the blocks the kernel marks bad and those that cannot be read
// or fail their ECC.
#include "flash/mtdutils.h"

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/owners.h"
#include "flash/mtd_device.h"

using mtd_detail::open_device;

namespace {

// Keeps the ioctl's errno across the fprintf, which may change it, so a caller that reports
// strerror(errno) names the real cause.
int read_ecc_stats(int fd, mtd_ecc_stats *stats) {
    if (ioctl(fd, ECCGETSTATS, stats) == 0)
        return 0;
    int saved = errno;
    fprintf(stderr, "mtd: ECCGETSTATS error (%s)\n", strerror(saved));
    errno = saved;
    return -1;
}

// Reads the next good erase block at or after the descriptor's position,
// counting the blocks passed over for a fault in the reader.
int read_block(mtd_reader *reader, unsigned char *data) {
    const mtd_partition *partition = reader->partition;
    const int fd = reader->fd;
    const int64_t erase_size = partition->erase_size;
    const int64_t size = partition->size;

    // The kernel's ECC counters are running totals, so a block's own failures show only as a
    // difference between a reading before and one after it.
    mtd_ecc_stats baseline;
    if (read_ecc_stats(fd, &baseline) != 0)
        return -1;

    int64_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    // Only whole blocks are read. With 0x20000-byte blocks in a 0x100000-byte partition, 0xE0000
    // is the last position accepted; 0x100000 ends with ENOSPC.
    if (pos + erase_size > size) {
        errno = ENOSPC;
        return -1;
    }
    for (;;) {
        // The kernel is asked first: a block marked bad may hold anything,
        // junk that reads as uncorrectable among it, and is never read.
        loff_t offset = pos;
        // Cleared so that the message below shows no stale errno when the ioctl succeeds and
        // returns a positive bad mark.
        errno = 0;
        const int bad = ioctl(fd, MEMGETBADBLOCK, &offset);
        // Flash without bad-block support: every block is usable, as the
        // writer takes it.
        if (bad != 0 && !(bad == -1 && errno == EOPNOTSUPP)) {
            fprintf(stderr, "mtd: MEMGETBADBLOCK returned %d at 0x%08llx (errno=%d)\n", bad,
                    static_cast<unsigned long long>(pos), errno);
            // A block marked bad is passed over without being counted; only a failed query adds to
            // unreadable.
            if (bad < 0)
                ++reader->unreadable;
        } else if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != pos ||
                   read(fd, data, static_cast<size_t>(erase_size)) != erase_size) {
            fprintf(stderr, "mtd: read error at 0x%08llx (%s)\n",
                    static_cast<unsigned long long>(pos), strerror(errno));
            ++reader->unreadable;
        } else {
            mtd_ecc_stats now;
            if (read_ecc_stats(fd, &now) != 0)
                return -1;
            // Corrected bit errors are accepted. The read has left the descriptor just past this
            // block, where the next call starts.
            if (now.failed == baseline.failed)
                return 0;
            fprintf(stderr, "mtd: ECC errors (%d soft, %d hard) at 0x%08llx\n",
                    static_cast<int>(now.corrected - baseline.corrected),
                    static_cast<int>(now.failed - baseline.failed),
                    static_cast<unsigned long long>(pos));
            // Without the new baseline, this block's failures would be charged to the next block
            // too, and a good one would be rejected.
            baseline = now;
            ++reader->unreadable;
        }
        pos += erase_size;
        if (pos + erase_size > size) {
            errno = ENOSPC;
            return -1;
        }
    }
}

} // namespace

// The reader keeps the partition pointer, not a copy, so the partition must outlive it. The
// malloc_ptr owners free both blocks on every early return.
mtd_reader *mtd_read_partition(const mtd_partition *partition) {
    malloc_ptr<mtd_reader> reader(static_cast<mtd_reader *>(malloc(sizeof(mtd_reader))));
    if (!reader)
        return nullptr;
    malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(partition->erase_size)));
    if (!buffer)
        return nullptr;
    int fd = open_device(partition, O_RDONLY);
    if (fd < 0)
        return nullptr;
    reader->partition = partition;
    reader->buffer = buffer.release();
    // A consumed count equal to the erase size means an empty buffer, so the first read fetches a
    // block.
    reader->consumed = partition->erase_size;
    reader->fd = fd;
    reader->unreadable = 0;
    return reader.release();
}

// Delivers all len bytes or returns -1, even if some were already copied. A first request of 2048
// bytes loads a whole block into the buffer, then copies 2048 from it; the rest serves later
// calls.
ssize_t mtd_read_data(mtd_reader *reader, char *data, size_t len) {
    const uint32_t erase_size = reader->partition->erase_size;
    unsigned char *out = reinterpret_cast<unsigned char *>(data);
    size_t delivered = 0;
    while (delivered < len) {
        if (reader->consumed < erase_size) {
            size_t n = erase_size - reader->consumed;
            if (n > len - delivered)
                n = len - delivered;
            memcpy(out + delivered, reader->buffer + reader->consumed, n);
            reader->consumed += static_cast<uint32_t>(n);
            delivered += n;
        }
        // Whole blocks go straight to the caller, but only once the buffer is used up, or the
        // bytes would come out of order.
        while (reader->consumed == erase_size && len - delivered >= erase_size) {
            if (read_block(reader, out + delivered) != 0)
                return -1;
            delivered += erase_size;
        }
        if (delivered == len)
            return static_cast<ssize_t>(delivered);
        if (reader->consumed == erase_size) {
            if (read_block(reader, reader->buffer) != 0)
                return -1;
            reader->consumed = 0;
        }
    }
    return static_cast<ssize_t>(delivered);
}

// Offset counts raw partition bytes, bad blocks included. It takes effect at the next block read;
// bytes still buffered are delivered first.
off_t mtd_read_skip_to(mtd_reader *reader, int32_t offset) {
    return lseek(reader->fd, static_cast<off_t>(offset), SEEK_SET);
}

void mtd_read_close(mtd_reader *reader) {
    if (reader == nullptr)
        return;
    close(reader->fd);
    free(reader->buffer);
    free(reader);
}

int mtd_read_block_at(const mtd_partition *partition, uint32_t offset, char *data, size_t len) {
    const uint32_t erase_size = partition->erase_size;
    if (erase_size == 0 || offset % erase_size != 0 || len > erase_size ||
        static_cast<uint64_t>(offset) + erase_size > partition->size) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open_device(partition, O_RDONLY);
    if (fd < 0)
        return -1;
    const auto done = [fd](int result) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return result;
    };
    loff_t at = offset;
    errno = 0;
    const int bad = ioctl(fd, MEMGETBADBLOCK, &at);
    if (bad > 0)
        return done(1);
    if (bad < 0 && errno != EOPNOTSUPP) {
        fprintf(stderr, "mtd: MEMGETBADBLOCK returned %d at 0x%08lx (errno=%d)\n", bad,
                static_cast<unsigned long>(offset), errno);
        return done(-1);
    }
    mtd_ecc_stats before;
    if (read_ecc_stats(fd, &before) != 0)
        return done(-1);
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset) ||
        read(fd, data, len) != static_cast<ssize_t>(len)) {
        fprintf(stderr, "mtd: read error at 0x%08lx (%s)\n", static_cast<unsigned long>(offset),
                strerror(errno));
        return done(2);
    }
    mtd_ecc_stats after;
    if (read_ecc_stats(fd, &after) != 0)
        return done(-1);
    if (after.failed != before.failed) {
        fprintf(stderr, "mtd: ECC errors (%d soft, %d hard) at 0x%08lx\n",
                static_cast<int>(after.corrected - before.corrected),
                static_cast<int>(after.failed - before.failed), static_cast<unsigned long>(offset));
        return done(2);
    }
    return done(0);
}
