// The partition writer: collects data into erase blocks and erases, writes
// and reads back every block, passing over bad ones.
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

bool block_fits(int64_t pos, uint32_t erase_size, uint32_t size) {
    return static_cast<int64_t>(static_cast<int32_t>(pos)) + static_cast<int32_t>(erase_size) <=
           static_cast<int32_t>(size);
}

bool erase_block(int fd, int64_t pos, uint32_t erase_size) {
    erase_info_user erase = {static_cast<uint32_t>(pos), erase_size};
    return ioctl(fd, MEMERASE, &erase) == 0;
}

// When a block is worn, and when the supply only dipped. Each page
// programmed and each block erased is one operation of the chip; a dip of
// the supply fails up to DIP_LONGEST operations in a row (with EIO, doing
// nothing), and may come again and again, in step with the writer.
//
// A block write makes up to ATTEMPTS attempts in a row on its block
// (erase, write, read back, compare). An attempt that fails ends on the
// failed operation, so the attempts walk through a dip an operation at a
// time at least, and the one after a dip's last operation starts on a
// working supply: a sound block takes its data within DIP_LONGEST + 1
// attempts whenever one whole block write fits between two dips (one
// attempt more is kept in hand). Where none fits, no block write succeeds
// at all.
//
// A block that fails every attempt is given up, and its data go into the
// next usable block. It is marked bad only on evidence that a dip cannot
// give: once a later block took the data (so a whole block write did fit)
// and after a pause of RETEST_PAUSE seconds (for a supply that sags for a
// while rather than for some operations), it fails ATTEMPTS attempts in a
// row once more with the same data. A block that takes them then holds
// them where every reader expects them, and the copy behind it is erased.
//
// One writer marks at most MTD_MARK_BOUND blocks: wear retires a block now
// and then, not several in one write. A further block with that evidence
// is not marked; the write fails there, and says so.
constexpr int DIP_LONGEST = 8;
constexpr int ATTEMPTS = DIP_LONGEST + 2;
constexpr unsigned RETEST_PAUSE = 1;

// One attempt: erase, write len bytes (the block, or its first pages) at
// its start, read them back, compare. True when the block holds the data.
bool try_block(int fd, int64_t pos, uint32_t erase_size, const unsigned char *data,
               unsigned char *scratch, size_t len) {
    const unsigned long at = static_cast<unsigned long>(pos);
    const ssize_t whole = static_cast<ssize_t>(len);
    if (!erase_block(fd, pos, erase_size)) {
        fprintf(stderr, "mtd: erase failure at 0x%08lx (%s)\n", at, strerror(errno));
        return false;
    }
    if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != pos || write(fd, data, len) != whole) {
        // The read-back below decides whether the block took the data.
        fprintf(stderr, "mtd: write error at 0x%08lx (%s)\n", at, strerror(errno));
    }
    if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != pos || read(fd, scratch, len) != whole) {
        fprintf(stderr, "mtd: re-read error at 0x%08lx (%s)\n", at, strerror(errno));
        return false;
    }
    if (memcmp(scratch, data, len) != 0) {
        fprintf(stderr, "mtd: verification error at 0x%08lx (%s)\n", at, strerror(errno));
        return false;
    }
    return true;
}

// Up to ATTEMPTS attempts in a row: the number of the one that took the
// data (1 = the first), or 0 when every one failed.
int attempt_block(int fd, int64_t pos, uint32_t erase_size, const unsigned char *data,
                  unsigned char *scratch, size_t len) {
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        if (try_block(fd, pos, erase_size, data, scratch, len))
            return attempt;
    }
    return 0;
}

// Marks a block that failed the evidence above bad in the kernel's bad
// block table, and records it in the writer's events (the caller logs it
// with the partition). A block past the bound is recorded unmarked and
// fails the write with EIO; a mark refused fails it with the ioctl's errno.
int mark_bad_block(mtd_writer *writer, int64_t pos) {
    mtd_write_events &events = writer->events;
    if (events.marked == MTD_MARK_BOUND) {
        fprintf(stderr, "mtd: block at 0x%08lx not marked bad: this write marked %u already\n",
                static_cast<unsigned long>(pos), events.marked);
        events.unmarked_at = pos;
        errno = EIO;
        return -1;
    }
    loff_t offset = pos;
    if (ioctl(writer->fd, MEMSETBADBLOCK, &offset) != 0) {
        int saved = errno;
        fprintf(stderr, "mtd: can not mark bad block at 0x%08lx (%s)\n",
                static_cast<unsigned long>(pos), strerror(saved));
        errno = saved;
        return -1;
    }
    fprintf(stderr, "mtd: marked bad block at 0x%08lx\n", static_cast<unsigned long>(pos));
    events.marked_at[events.marked++] = pos;
    return 0;
}

// Blocks wear out one by one: two neighbours failing within one write is
// already rare, a third in a row is no longer wear but the chip, its power
// or its driver failing (a brown-out fails every operation from some point
// on). So at most this many blocks given up in a row are taken for worn;
// the next one in the same run fails the write and none of them is marked.
constexpr int WORN_IN_A_ROW = 2;

// Blocks given up since the last block that was written and verified.
struct given_up_run {
    int64_t offsets[WORN_IN_A_ROW];
    int count;
};

// A later block at pos took the data that the blocks of the run gave up:
// a whole block write fitted. After the pause each block of the run is
// tried again with the same data, as the evidence above says; one that
// fails is marked bad, since every later reader (ours, nanddump, the update
// mode) must pass over it as the writer did, or the stream shifts by a
// block of 0xFF bytes. The first that takes the data holds them: the
// blocks after it (those given up after it, and the copy at pos) are
// erased, and the next block write starts right behind it.
int settle_given_up(mtd_writer *writer, const given_up_run &run, int64_t pos,
                    const unsigned char *data, unsigned char *scratch) {
    const uint32_t erase_size = writer->partition->erase_size;
    const int fd = writer->fd;
    if (run.count == 0)
        return 0;
    sleep(RETEST_PAUSE);
    for (int i = 0; i < run.count; ++i) {
        const int64_t at = run.offsets[i];
        if (attempt_block(fd, at, erase_size, data, scratch, erase_size) == 0) {
            if (mark_bad_block(writer, at) != 0)
                return -1;
            continue;
        }
        fprintf(stderr, "mtd: block at 0x%08lx given up took the data again, not marked bad\n",
                static_cast<unsigned long>(at));
        for (int j = i + 1; j < run.count; ++j)
            erase_block(fd, run.offsets[j], erase_size);
        erase_block(fd, pos, erase_size);
        return lseek(fd, static_cast<off_t>(at + erase_size), SEEK_SET) == at + erase_size ? 0 : 1;
    }
    // Every one of them marked: the data stay where they were verified.
    if (lseek(fd, static_cast<off_t>(pos + erase_size), SEEK_SET) != pos + erase_size)
        return 1;
    return 0;
}

// Writes one erase block of data into the next usable block. 0 when
// written; -1 with errno (ENOSPC: no usable block left, EIO: more blocks
// failed in a row than wear explains, or a block past the bound of marks,
// or the errno of MEMSETBADBLOCK when a block given up cannot be marked
// bad); 1 when the position cannot be read or set.
int write_block(mtd_writer *writer, const unsigned char *data) {
    const uint32_t erase_size = writer->partition->erase_size;
    const uint32_t size = writer->partition->size;
    const int fd = writer->fd;

    int64_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return 1;

    malloc_ptr<unsigned char> scratch;
    given_up_run run = {{}, 0};
    for (;;) {
        if (!block_fits(pos, erase_size, size)) {
            errno = ENOSPC;
            return -1;
        }
        for (;;) {
            loff_t offset = pos;
            errno = 0;
            int ret = ioctl(fd, MEMGETBADBLOCK, &offset);
            if (ret == 0 || (ret == -1 && errno == EOPNOTSUPP))
                break;
            fprintf(stderr, "mtd: not writing bad block at 0x%08lx (ret %d errno %d)\n",
                    static_cast<unsigned long>(pos), ret, errno);
            pos += erase_size;
            if (!block_fits(pos, erase_size, size)) {
                errno = ENOSPC;
                return -1;
            }
        }

        if (!scratch) {
            scratch.reset(static_cast<unsigned char *>(malloc(erase_size)));
            if (!scratch) {
                errno = ENOMEM;
                return -1;
            }
        }
        const int took = attempt_block(fd, pos, erase_size, data, scratch.get(), erase_size);
        if (took > 0) {
            if (took > 1)
                fprintf(stderr, "mtd: wrote block after %d retries\n", took - 1);
            fprintf(stderr, "mtd: successfully wrote block at %llx\n",
                    static_cast<unsigned long long>(pos));
            return settle_given_up(writer, run, pos, data, scratch.get());
        }
        fprintf(stderr, "mtd: skipping write block at 0x%08lx\n", static_cast<unsigned long>(pos));
        erase_block(fd, pos, erase_size);
        if (run.count == WORN_IN_A_ROW) {
            fprintf(stderr, "mtd: %d blocks failed in a row up to 0x%08lx, none marked bad\n",
                    run.count + 1, static_cast<unsigned long>(pos));
            errno = EIO;
            return -1;
        }
        run.offsets[run.count++] = pos;
        pos += erase_size;
    }
}

// A writer whose block write failed writes nothing more: its buffer may hold
// a block the flash refused, and what follows would land after a gap. The
// failure is kept here; mtd_write_data and mtd_erase_blocks refuse on it.
int write_next_block(mtd_writer *writer, const unsigned char *data) {
    int result = write_block(writer, data);
    if (result != 0)
        writer->error = errno != 0 ? errno : EIO;
    return result;
}

} // namespace

mtd_writer *mtd_write_partition(const mtd_partition *partition) {
    malloc_ptr<mtd_writer> writer(static_cast<mtd_writer *>(malloc(sizeof(mtd_writer))));
    if (!writer)
        return nullptr;
    malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(partition->erase_size)));
    if (!buffer)
        return nullptr;
    int fd = open_device(partition, O_RDWR);
    if (fd < 0)
        return nullptr;
    writer->partition = partition;
    writer->buffer = buffer.release();
    writer->stored = 0;
    writer->fd = fd;
    writer->error = 0;
    writer->events = mtd_write_events{0, {}, -1};
    return writer.release();
}

ssize_t mtd_write_data(mtd_writer *writer, const char *data, size_t len) {
    const uint32_t erase_size = writer->partition->erase_size;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
    if (len == 0)
        return 0;
    if (writer->error != 0) {
        errno = writer->error;
        return -1;
    }
    size_t wrote = 0;
    while (wrote < len) {
        if (writer->stored > 0 || len - wrote < erase_size) {
            size_t n = erase_size - writer->stored;
            if (n > len - wrote)
                n = len - wrote;
            memcpy(writer->buffer + writer->stored, in + wrote, n);
            writer->stored += static_cast<uint32_t>(n);
            wrote += n;
        }
        if (writer->stored == erase_size) {
            if (write_next_block(writer, writer->buffer) != 0)
                return -1;
            writer->stored = 0;
        }
        while (writer->stored == 0 && len - wrote >= erase_size) {
            if (write_next_block(writer, in + wrote) != 0)
                return -1;
            wrote += erase_size;
        }
    }
    return static_cast<ssize_t>(wrote);
}

off_t mtd_erase_blocks(mtd_writer *writer, int blocks) {
    const uint32_t erase_size = writer->partition->erase_size;
    const uint32_t size = writer->partition->size;
    if (writer->error != 0) {
        errno = writer->error;
        return -1;
    }
    if (writer->stored > 0) {
        memset(writer->buffer + writer->stored, 0, erase_size - writer->stored);
        if (write_next_block(writer, writer->buffer) != 0)
            return -1;
        writer->stored = 0;
    }

    int64_t pos = lseek(writer->fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    uint32_t left = (size - static_cast<uint32_t>(pos)) / erase_size;
    if (blocks < 0) {
        blocks = static_cast<int>(left);
    } else if (static_cast<uint32_t>(blocks) > left) {
        errno = ENOSPC;
        return -1;
    }
    while (blocks > 0) {
        loff_t offset = pos;
        if (ioctl(writer->fd, MEMGETBADBLOCK, &offset) > 0) {
            fprintf(stderr, "mtd: not erasing bad block at 0x%08lx\n",
                    static_cast<unsigned long>(pos));
        } else if (!erase_block(writer->fd, pos, erase_size)) {
            fprintf(stderr, "mtd: erase failure at 0x%08lx\n", static_cast<unsigned long>(pos));
        }
        --blocks;
        pos += erase_size;
    }
    return static_cast<off_t>(pos);
}

int mtd_write_close(mtd_writer *writer, mtd_write_events *events) {
    off_t written = mtd_erase_blocks(writer, 0);
    int saved = errno;
    if (events != nullptr)
        *events = writer->events;
    int closed = close(writer->fd);
    if (closed == 0)
        errno = saved;
    free(writer->buffer);
    free(writer);
    return written == -1 || closed != 0 ? -1 : 0;
}

int mtd_write_block_at(const mtd_partition *partition, uint32_t offset, const char *data,
                       size_t len) {
    const uint32_t erase_size = partition->erase_size;
    if (erase_size == 0 || offset % erase_size != 0 || len == 0 || len > erase_size ||
        !block_fits(offset, erase_size, partition->size)) {
        errno = EINVAL;
        return -1;
    }
    malloc_ptr<unsigned char> scratch(static_cast<unsigned char *>(malloc(len)));
    if (!scratch) {
        errno = ENOMEM;
        return -1;
    }
    const int fd = open_device(partition, O_RDWR);
    if (fd < 0)
        return -1;
    const int took = attempt_block(
        fd, offset, erase_size, reinterpret_cast<const unsigned char *>(data), scratch.get(), len);
    close(fd);
    if (took == 0) {
        fprintf(stderr, "mtd: block at 0x%08lx failed every attempt\n",
                static_cast<unsigned long>(offset));
        errno = EIO;
        return -1;
    }
    if (took > 1)
        fprintf(stderr, "mtd: wrote block after %d retries\n", took - 1);
    return 0;
}
