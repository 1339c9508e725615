// Flash partition access over the kernel's MTD character devices: the table
// of partitions from "/proc/mtd", the reader that skips bad and unreadable
// blocks, and the writer that erases, writes and verifies every block.
#include "flash/mtdutils.h"

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns the block-wise work of MTD character devices into byte streams, on top of a process-wide
// partition table. A scan has to fill the table before the lookups find anything; their pointers
// go to the open functions, whose reader or writer keeps the pointer, a descriptor and a buffer of
// one erase block. The place in the partition is the descriptor's own file offset, so each block
// starts where the last one ended and skipped blocks push it further. Closing a writer puts its
// last partial block on the flash, so its result matters as much as that of the writes.
constexpr int32_t MTD_SLOTS = 32;
// Room for 2047 bytes of text and the terminating NUL.
constexpr size_t PROC_MTD_BUFFER = 2048;

// The process-wide partition table: slot N holds MTD device N.
struct mtd_state {
    // Allocated by the first scan and kept from then on. Lookups hand out pointers into it, so the
    // array must not move.
    mtd_partition *partitions;
    int32_t slot_count;
    int32_t partition_count;
};

// The count is -1 until a scan succeeds, which tells that state from an empty table with count 0.
mtd_state g_mtd_state = {nullptr, 0, -1};

// The handles and buffers come from malloc, so they must go back through free and not through
// delete.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
// Frees the memory on every early return; release() hands it to the finished handle.
template <class T> using malloc_ptr = std::unique_ptr<T, free_deleter>;

// Closes a descriptor on every path, keeping the errno of the failure that
// made the caller give up.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() {
        if (fd >= 0) {
            // close may set errno itself, which would hide why the caller failed.
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// A scan marks an empty slot with index -1 and a null name. Index 0 is a real device and must
// pass.
bool slot_in_use(const mtd_partition &p) {
    return p.device_index >= 0 && p.name != nullptr;
}

// The pattern must take exactly one int. snprintf cuts a result that is too long and still
// terminates it.
void format_device(char *out, size_t size, const char *pattern, int32_t index) {
    snprintf(out, size, pattern, static_cast<int>(index));
}

// Opens the character device, which takes the MTD ioctls; the mount uses the block device of the
// same number. The caller owns the descriptor, and -1 comes with the errno of open.
int open_device(const mtd_partition *partition, int flags) {
    char path[64];
    format_device(path, sizeof path, "/dev/mtd%d", partition->device_index);
    return open(path, flags);
}

// ---- reader -------------------------------------------------------------

int read_ecc_stats(int fd, mtd_ecc_stats *stats) {
    // The counters are running totals of the device, so one reading says nothing about a block;
    // read_block compares two.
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
    // Held in 64 bits so that the sums with pos below cannot wrap at 32 bits.
    const int64_t erase_size = partition->erase_size;
    const int64_t size = partition->size;

    mtd_ecc_stats baseline;
    // Taken before the first read, so that errors counted earlier are not blamed on this block.
    if (read_ecc_stats(fd, &baseline) != 0)
        return -1;

    int64_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    // Only whole blocks are read. With size 0x100000 and erase size 0x20000 the last start is
    // 0xE0000; at 0x100000 the end of the partition is reported as ENOSPC.
    if (pos + erase_size > size) {
        errno = ENOSPC;
        return -1;
    }
    for (;;) {
        // Seeks before each read because a failed or short read can leave the offset anywhere. A
        // short read counts as a failure too.
        if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != pos ||
            read(fd, data, static_cast<size_t>(erase_size)) != erase_size) {
            fprintf(stderr, "mtd: read error at 0x%08llx (%s)\n",
                    static_cast<unsigned long long>(pos), strerror(errno));
            ++reader->unreadable;
        } else {
            mtd_ecc_stats now;
            if (read_ecc_stats(fd, &now) != 0)
                return -1;
            // Only uncorrectable errors reject the block; corrected ones leave good data. If
            // failed goes from 3 to 4, the block is skipped and logged with 1 hard error.
            if (now.failed != baseline.failed) {
                fprintf(stderr, "mtd: ECC errors (%d soft, %d hard) at 0x%08llx\n",
                        static_cast<int>(now.corrected - baseline.corrected),
                        static_cast<int>(now.failed - baseline.failed),
                        static_cast<unsigned long long>(pos));
                // Without the new baseline, this block's errors would make every later block look
                // faulty as well.
                baseline = now;
                ++reader->unreadable;
            } else {
                loff_t offset = pos;
                // Cleared so that the message below does not show an errno left by an earlier call
                // when ret is positive.
                errno = 0;
                int ret = ioctl(fd, MEMGETBADBLOCK, &offset);
                // Flash without bad-block support: every block is usable, as
                // the writer takes it.
                if (ret == 0 || (ret == -1 && errno == EOPNOTSUPP))
                    return 0;
                fprintf(stderr, "mtd: MEMGETBADBLOCK returned %d at 0x%08llx (errno=%d)\n", ret,
                        static_cast<unsigned long long>(pos), errno);
                // A positive answer is a block marked bad, an expected skip that is not counted.
                // Only a failed query counts as unreadable.
                if (ret < 0)
                    ++reader->unreadable;
            }
        }
        // The next block overwrites what the rejected one left in data. When ENOSPC ends the
        // search, the contents of data are meaningless.
        pos += erase_size;
        if (pos + erase_size > size) {
            errno = ENOSPC;
            return -1;
        }
    }
}

// ---- writer -------------------------------------------------------------

int add_bad_block_offset(mtd_writer *writer, int32_t offset) {
    if (writer->bad_count == writer->bad_capacity) {
        // Capacity grows 0, 1, 3, 7, 15; the added one is what gets it away from zero.
        int32_t capacity = writer->bad_capacity * 2 + 1;
        // When realloc fails, the old array stays valid and still belongs to the writer, so the
        // result is held apart until it is checked.
        void *grown = realloc(writer->bad_offsets, static_cast<size_t>(capacity) * sizeof(int32_t));
        if (grown == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        writer->bad_offsets = static_cast<int32_t *>(grown);
        writer->bad_capacity = capacity;
    }
    // write_block moves forward only, so the offsets come in rising order, which
    // mtd_find_write_start relies on.
    writer->bad_offsets[writer->bad_count++] = offset;
    return 0;
}

// Tells whether a whole block starting at pos ends within the partition. The comparison is made on
// signed 32-bit values, so positions and sizes are expected below 2 GiB. With size 0x100000 and
// erase size 0x20000, 0xE0000 fits and 0x100000 does not.
bool block_fits(int64_t pos, uint32_t erase_size, uint32_t size) {
    return static_cast<int64_t>(static_cast<int32_t>(pos)) + static_cast<int32_t>(erase_size) <=
           static_cast<int32_t>(size);
}

// The driver erases whole blocks, so pos has to be a block boundary.
bool erase_block(int fd, int64_t pos, uint32_t erase_size) {
    erase_info_user erase = {static_cast<uint32_t>(pos), erase_size};
    return ioctl(fd, MEMERASE, &erase) == 0;
}

// One attempt: erase, write, read back, compare. True when the block holds
// the data.
bool try_block(int fd, int64_t pos, uint32_t erase_size, const unsigned char *data,
               unsigned char *scratch) {
    const unsigned long at = static_cast<unsigned long>(pos);
    const ssize_t whole = static_cast<ssize_t>(erase_size);
    // Programming flash cannot set cleared bits again, so the block must be erased before each
    // attempt, the retry included.
    if (!erase_block(fd, pos, erase_size)) {
        fprintf(stderr, "mtd: erase failure at 0x%08lx (%s)\n", at, strerror(errno));
        return false;
    }
    if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != pos ||
        write(fd, data, erase_size) != whole) {
        // The read-back below decides whether the block took the data.
        fprintf(stderr, "mtd: write error at 0x%08lx (%s)\n", at, strerror(errno));
    }
    // The write moved the offset, so go back to the block's start. A full read then leaves the
    // offset right behind the block, which is where the next write_block begins.
    if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != pos ||
        read(fd, scratch, erase_size) != whole) {
        fprintf(stderr, "mtd: re-read error at 0x%08lx (%s)\n", at, strerror(errno));
        return false;
    }
    // Compares against the caller's data, which therefore must not change until the block is
    // accepted.
    if (memcmp(scratch, data, erase_size) != 0) {
        fprintf(stderr, "mtd: verification error at 0x%08lx (%s)\n", at, strerror(errno));
        return false;
    }
    return true;
}

// Marks a block given up by the writer bad in the kernel's bad block table.
int mark_bad_block(int fd, int64_t pos) {
    loff_t offset = pos;
    if (ioctl(fd, MEMSETBADBLOCK, &offset) != 0) {
        // The logging call may change errno, which the caller of the writer needs to see.
        int saved = errno;
        fprintf(stderr, "mtd: can not mark bad block at 0x%08lx (%s)\n",
                static_cast<unsigned long>(pos), strerror(saved));
        errno = saved;
        return -1;
    }
    fprintf(stderr, "mtd: marked bad block at 0x%08lx\n", static_cast<unsigned long>(pos));
    return 0;
}

// Writes one erase block of data into the next usable block. 0 when
// written; -1 with errno (ENOSPC: no usable block left, ENOMEM: a skipped
// block could not be recorded, or the errno of MEMSETBADBLOCK when a block
// given up cannot be marked bad); 1 when the position cannot be read.
int write_block(mtd_writer *writer, const unsigned char *data) {
    const uint32_t erase_size = writer->partition->erase_size;
    const uint32_t size = writer->partition->size;
    const int fd = writer->fd;

    int64_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return 1;

    // Allocated once a usable block is found and reused for every further block this call tries.
    malloc_ptr<unsigned char> scratch;
    for (;;) {
        if (!block_fits(pos, erase_size, size)) {
            errno = ENOSPC;
            return -1;
        }
        // Passes over blocks already known as bad. A query that fails for a reason other than
        // missing support also skips the block, and each skip is recorded.
        for (;;) {
            loff_t offset = pos;
            errno = 0;
            int ret = ioctl(fd, MEMGETBADBLOCK, &offset);
            if (ret == 0 || (ret == -1 && errno == EOPNOTSUPP))
                break;
            // Recording the offset may reallocate and change errno, so the value for the message
            // is kept first.
            int err = errno;
            if (add_bad_block_offset(writer, static_cast<int32_t>(pos)) != 0)
                return -1;
            fprintf(stderr, "mtd: not writing bad block at 0x%08lx (ret %d errno %d)\n",
                    static_cast<unsigned long>(pos), ret, err);
            pos += erase_size;
            // Checked again here because the skip may have reached the end of the partition, where
            // there is no block to query.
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
        // A block gets two full attempts before it is given up, so a passing fault does not cost
        // it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (try_block(fd, pos, erase_size, data, scratch.get())) {
                if (attempt > 0)
                    fprintf(stderr, "mtd: wrote block after %d retries\n", attempt);
                fprintf(stderr, "mtd: successfully wrote block at %llx\n",
                        static_cast<unsigned long long>(pos));
                return 0;
            }
        }
        if (add_bad_block_offset(writer, static_cast<int32_t>(pos)) != 0)
            return -1;
        fprintf(stderr, "mtd: skipping write block at 0x%08lx\n", static_cast<unsigned long>(pos));
        // The result is ignored: the block is given up either way, and the erase only tries to
        // clear partly written data.
        erase_block(fd, pos, erase_size);
        // Every later reader (ours, nanddump, the update mode) must pass over
        // this block as the writer did, or the stream shifts by a block of
        // 0xFF bytes: the kernel is told, and a block it will not take for
        // bad fails the write.
        if (mark_bad_block(fd, pos) != 0)
            return -1;
        // The same data go to the next block. If 0x40000 fails twice, they land at 0x60000 and the
        // stream goes on at 0x80000.
        pos += erase_size;
    }
}

} // namespace

// ---- partition table ----------------------------------------------------

int mtd_scan_partitions() {
    mtd_state &state = g_mtd_state;
    // Only the first scan allocates; later ones reuse the array and change the entries behind
    // pointers handed out before.
    if (state.partitions == nullptr) {
        void *slots = calloc(MTD_SLOTS, sizeof(mtd_partition));
        if (slots == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        state.partitions = static_cast<mtd_partition *>(slots);
        state.slot_count = MTD_SLOTS;
    }

    // The old entries go before the file is opened, so after a failed open or read the lookups
    // find nothing.
    state.partition_count = 0;
    for (int32_t i = 0; i < state.slot_count; ++i) {
        free(state.partitions[i].name);
        state.partitions[i].name = nullptr;
        state.partitions[i].device_index = -1;
    }

    char text[PROC_MTD_BUFFER];
    ssize_t got;
    {
        fd_guard fd(open("/proc/mtd", O_RDONLY));
        if (fd.fd < 0) {
            state.partition_count = -1;
            return -1;
        }
        // Leaves the last byte of the buffer for the NUL that sscanf needs.
        got = read(fd.fd, text, sizeof text - 1);
        if (got < 0) {
            state.partition_count = -1;
            return -1;
        }
    }
    text[got] = '\0';

    const char *line = text;
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
        int index;
        unsigned int size, erase_size;
        // Takes the 63 characters the pattern allows and a NUL; a longer name is cut, and lookups
        // then compare the cut form.
        char name[64];
        // A partition without an erase size cannot be read or written.
        if (sscanf(line, "mtd%d: %x %x \"%63[^\"]", &index, &size, &erase_size, name) == 4 &&
            index >= 0 && index < state.slot_count && erase_size != 0) {
            mtd_partition &slot = state.partitions[index];
            free(slot.name); // a device listed twice keeps its last line
            slot.name = nullptr;
            slot.device_index = index;
            slot.size = size;
            slot.erase_size = erase_size;
            slot.name = strdup(name);
            if (slot.name == nullptr) {
                // Without a name the slot must count as empty again, or it would claim a device it
                // cannot describe.
                slot.device_index = -1;
                errno = ENOMEM;
                state.partition_count = -1;
                return -1;
            }
            ++state.partition_count;
        }
        const char *newline = static_cast<const char *>(memchr(line, '\n', left));
        if (newline == nullptr)
            break;
        // The newline is counted as well, so left reaches 0 after a final newline. A last line
        // without one ends the loop above.
        left -= static_cast<size_t>(newline + 1 - line);
        line = newline + 1;
    }
    return state.partition_count;
}

// The comparison is exact and the lowest device number wins if two partitions share a name. The
// result points into the table and holds only until the next scan.
const mtd_partition *mtd_find_partition_by_name(const char *name) {
    const mtd_state &state = g_mtd_state;
    if (state.partitions == nullptr || name == nullptr)
        return nullptr;
    for (int32_t i = 0; i < state.slot_count; ++i) {
        const mtd_partition &p = state.partitions[i];
        if (slot_in_use(p) && strcmp(p.name, name) == 0)
            return &p;
    }
    return nullptr;
}

// Builds the block device path of each used slot and compares it whole, so the character device
// path "/dev/mtd3" finds nothing.
const mtd_partition *mtd_find_partition_by_device_name(const char *device) {
    const mtd_state &state = g_mtd_state;
    if (state.partitions == nullptr || device == nullptr)
        return nullptr;
    for (int32_t i = 0; i < state.slot_count; ++i) {
        const mtd_partition &p = state.partitions[i];
        if (!slot_in_use(p))
            continue;
        char path[64];
        format_device(path, sizeof path, "/dev/mtdblock%d", p.device_index);
        if (strcmp(path, device) == 0)
            return &p;
    }
    return nullptr;
}

// Asks the driver instead of the table, which has no write size. Outputs that are null are
// skipped, and a failure leaves all of them untouched.
int mtd_partition_info(const mtd_partition *partition, uint32_t *total_size, uint32_t *erase_size,
                       uint32_t *write_size) {
    mtd_info_user info;
    {
        fd_guard fd(open_device(partition, O_RDONLY));
        if (fd.fd < 0)
            return -1;
        if (ioctl(fd.fd, MEMGETINFO, &info) != 0)
            return -1;
    }
    if (total_size != nullptr)
        *total_size = info.size;
    if (erase_size != nullptr)
        *erase_size = info.erasesize;
    if (write_size != nullptr)
        *write_size = info.writesize;
    return 0;
}

int mtd_mount_partition(const mtd_partition *partition, const char *mount_point,
                        const char *filesystem, int read_only) {
    const unsigned long flags = MS_NODEV | MS_NOATIME | MS_NODIRATIME;
    char device[64];
    format_device(device, sizeof device, "/dev/mtdblock%d", partition->device_index);

    // Tries a writable mount only when read_only is 0. If it is refused, the read-only mount below
    // is tried, and its success returns 0 too; only the printed line tells the difference.
    bool mounted = read_only == 0 && mount(device, mount_point, filesystem, flags, nullptr) == 0;
    if (!mounted) {
        if (mount(device, mount_point, filesystem, flags | MS_RDONLY, nullptr) != 0) {
            int saved = errno;
            printf("Failed to mount %s on %s: %s\n", device, mount_point, strerror(saved));
            errno = saved;
            return -1;
        }
        printf("Mount %s on %s read-only\n", device, mount_point);
    }

    struct stat info;
    // The path now leads to the root of the mounted filesystem, so its mode is the one checked and
    // changed. From here on, a return of -1 leaves the filesystem mounted.
    if (stat(mount_point, &info) != 0)
        return -1;
    // All three execute bits must be set: 0755 passes, while 0750 gives 0110 and is changed to
    // 0751.
    if ((info.st_mode & 0111) == 0111)
        return 0;
    printf("Fixing execute permissions for %s\n", mount_point);
    if (chmod(mount_point, (info.st_mode & 07777) | 0111) != 0) {
        int saved = errno;
        printf("Couldn't fix permissions for %s: %s\n", mount_point, strerror(saved));
        errno = saved;
        return -1;
    }
    return 0;
}

// ---- reader -------------------------------------------------------------

mtd_reader *mtd_read_partition(const mtd_partition *partition) {
    malloc_ptr<mtd_reader> reader(static_cast<mtd_reader *>(malloc(sizeof(mtd_reader))));
    if (!reader)
        return nullptr;
    malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(partition->erase_size)));
    if (!buffer)
        return nullptr;
    // Opened last, so no later failure can leave the descriptor without an owner.
    int fd = open_device(partition, O_RDONLY);
    if (fd < 0)
        return nullptr;
    // The pointer is kept, not the partition's data, so the table must not be scanned again while
    // the reader is open.
    reader->partition = partition;
    reader->buffer = buffer.release();
    // A fully consumed buffer is an empty one, so the first read goes to the flash.
    reader->consumed = partition->erase_size;
    reader->fd = fd;
    reader->unreadable = 0;
    return reader.release();
}

// Delivers exactly len bytes or returns -1, without telling how many had arrived. With an erase
// size of 131072 and an empty buffer, a read of 300000 puts two blocks straight into data, loads a
// third into the buffer and copies 37856 bytes from it; the rest waits for the next call.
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
        // Whole blocks skip the buffer, but only once it is empty, or bytes would come out of
        // order.
        while (reader->consumed == erase_size && len - delivered >= erase_size) {
            if (read_block(reader, out + delivered) != 0)
                return -1;
            delivered += erase_size;
        }
        // Returns before another block is loaded. Otherwise a read ending exactly at the
        // partition's end would fail with ENOSPC.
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

// Moves only the descriptor: bytes left in the buffer are still delivered first. The offset counts
// from the start of the device, bad blocks included.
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

// ---- writer -------------------------------------------------------------

mtd_writer *mtd_write_partition(const mtd_partition *partition) {
    malloc_ptr<mtd_writer> writer(static_cast<mtd_writer *>(malloc(sizeof(mtd_writer))));
    if (!writer)
        return nullptr;
    malloc_ptr<unsigned char> buffer(static_cast<unsigned char *>(malloc(partition->erase_size)));
    if (!buffer)
        return nullptr;
    // Needs read access as well, since each block is read back after the write.
    int fd = open_device(partition, O_RDWR);
    if (fd < 0)
        return nullptr;
    writer->partition = partition;
    writer->buffer = buffer.release();
    writer->stored = 0;
    writer->fd = fd;
    // Null with capacity 0 makes the first realloc act as a plain allocation.
    writer->bad_offsets = nullptr;
    writer->bad_capacity = 0;
    writer->bad_count = 0;
    return writer.release();
}

// Data reach the flash in whole blocks only; a remainder waits in the buffer. With an erase size
// of 131072, 100000 bytes stored and 200000 given, 31072 fill the buffer and it is written, one
// block goes straight from data, and 37856 stay stored.
ssize_t mtd_write_data(mtd_writer *writer, const char *data, size_t len) {
    const uint32_t erase_size = writer->partition->erase_size;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
    if (len == 0)
        return 0;
    size_t wrote = 0;
    while (wrote < len) {
        // Once the buffer holds something, new bytes must go behind it to keep the stream in
        // order.
        if (writer->stored > 0 || len - wrote < erase_size) {
            size_t n = erase_size - writer->stored;
            if (n > len - wrote)
                n = len - wrote;
            memcpy(writer->buffer + writer->stored, in + wrote, n);
            writer->stored += static_cast<uint32_t>(n);
            wrote += n;
        }
        if (writer->stored == erase_size) {
            if (write_block(writer, writer->buffer) != 0)
                return -1;
            writer->stored = 0;
        }
        while (writer->stored == 0 && len - wrote >= erase_size) {
            if (write_block(writer, in + wrote) != 0)
                return -1;
            wrote += erase_size;
        }
    }
    return static_cast<ssize_t>(wrote);
}

// Writes out the stored remainder, then erases the given number of blocks, or all up to the end
// when blocks is negative. With 0 it only flushes, which is what the close needs. Returns the
// offset behind the last block handled.
off_t mtd_erase_blocks(mtd_writer *writer, int blocks) {
    const uint32_t erase_size = writer->partition->erase_size;
    const uint32_t size = writer->partition->size;
    if (writer->stored > 0) {
        // Flash takes whole blocks here, so 37856 stored bytes are followed by 93216 zeros.
        memset(writer->buffer + writer->stored, 0, erase_size - writer->stored);
        if (write_block(writer, writer->buffer) != 0)
            return -1;
        writer->stored = 0;
    }

    int64_t pos = lseek(writer->fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    // With size 0x100000, position 0x40000 and erase size 0x20000, 6 blocks are left: -1 becomes
    // 6, and 7 fails before any of them is erased.
    uint32_t left = (size - static_cast<uint32_t>(pos)) / erase_size;
    if (blocks < 0) {
        blocks = static_cast<int>(left);
    } else if (static_cast<uint32_t>(blocks) > left) {
        errno = ENOSPC;
        return -1;
    }
    while (blocks > 0) {
        loff_t offset = pos;
        // Only a positive answer skips the block; a failed query, as on flash without bad-block
        // support, goes on to the erase.
        if (ioctl(writer->fd, MEMGETBADBLOCK, &offset) > 0) {
            fprintf(stderr, "mtd: not erasing bad block at 0x%08lx\n",
                    static_cast<unsigned long>(pos));
        } else if (!erase_block(writer->fd, pos, erase_size)) {
            fprintf(stderr, "mtd: erase failure at 0x%08lx\n", static_cast<unsigned long>(pos));
        }
        // Skipped and failed blocks count too, so the argument is a distance on the device and not
        // a number of clean blocks.
        --blocks;
        pos += erase_size;
    }
    return static_cast<off_t>(pos);
}

// Flushes the remainder and frees the writer whatever happens, so the handle is gone even after
// -1. The errno is that of the close if it failed, else that of the flush.
int mtd_write_close(mtd_writer *writer) {
    off_t written = mtd_erase_blocks(writer, 0);
    int saved = errno;
    int closed = close(writer->fd);
    if (closed == 0)
        errno = saved;
    free(writer->bad_offsets);
    free(writer->buffer);
    free(writer);
    return written == -1 || closed != 0 ? -1 : 0;
}

// Moves offset past blocks this writer has recorded as bad. With 0x20000 and 0x40000 recorded and
// an erase size of 0x20000, an offset of 0x20000 moves to 0x40000 and then to 0x60000. The rising
// order lets one pass do it and stop at the first larger entry.
int32_t mtd_find_write_start(const mtd_writer *writer, int32_t offset) {
    const int32_t erase_size = static_cast<int32_t>(writer->partition->erase_size);
    for (int32_t i = 0; i < writer->bad_count; ++i) {
        if (writer->bad_offsets[i] == offset)
            offset += erase_size;
        else if (writer->bad_offsets[i] > offset)
            break;
    }
    return offset;
}
