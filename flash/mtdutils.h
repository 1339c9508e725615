// Flash partition access: the table of MTD partitions, the bad-block-skipping
// partition reader and the verifying partition writer.
//
// Every call returns 0 (or a count, or a pointer) on success and -1 (or null)
// on failure with errno set: ENOSPC when a partition has no usable block left,
// ENOMEM when a table cannot be allocated, otherwise the failed call's errno.
// Diagnostics go to standard error, each line starting with "mtd: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// One flash partition, one slot of the process-wide partition table.
struct mtd_partition {
    int32_t device_index; // N of /dev/mtdN; -1 marks a free slot
    uint32_t size;        // total size in bytes
    uint32_t erase_size;  // size of one erase block in bytes
    char *name;           // owned by the table; null in a free slot
};

// An open, buffered read context on one partition.
struct mtd_reader {
    const mtd_partition *partition; // not owned
    unsigned char *buffer;          // erase_size bytes: the last block read
    uint32_t consumed;              // bytes of buffer already handed out
    int32_t fd;                     // /dev/mtdN, O_RDONLY
    // Blocks passed over because they could not be trusted: a read error,
    // an uncorrectable ECC result or a failed bad-block query. Blocks the
    // kernel reports bad are passed over without being counted here.
    uint32_t unreadable;
};

// The most blocks one writer marks bad, from its open to its close.
constexpr uint32_t MTD_MARK_BOUND = 2;

// What a writer did to the partition that outlasts it, for its caller to
// log: the flash layer itself only reports on standard error.
struct mtd_write_events {
    uint32_t marked;                   // blocks marked bad, at most MTD_MARK_BOUND
    int64_t marked_at[MTD_MARK_BOUND]; // their offsets in the partition, in order
    // -1, or the offset of a block that was to be marked bad past the
    // bound: it was not marked and the write failed there.
    int64_t unmarked_at;
};

// An open, block-buffered write context on one partition.
struct mtd_writer {
    const mtd_partition *partition; // not owned
    unsigned char *buffer;          // erase_size bytes collecting the next block
    uint32_t stored;                // bytes collected and not yet written
    int32_t fd;                     // /dev/mtdN, O_RDWR
    // 0, or the errno of the block write that failed: from then on the
    // writer writes nothing more (marks no block either) and its close
    // returns -1.
    int32_t error;
    mtd_write_events events; // so far; final once error is set
};

// The most of "/proc/mtd" the table takes in: one read of this many bytes.
constexpr size_t MTD_PROC_READ_MAX = 2047;

// Empties the table and refills it from "/proc/mtd". Returns the number of
// partitions recorded (0 or more), or -1 with errno set.
int mtd_scan_partitions();

// Empties the table and refills it from a "/proc/mtd" text of length bytes
// (as one read gives it, so at most MTD_PROC_READ_MAX), text[length] being
// '\0'. Returns the number of partitions recorded, or -1 with errno set.
// The host tool checks images against a device's text with it.
int mtd_parse_partitions(const char *text, size_t length);

// The in-use slot with this exact name (lowest device number first), or null.
const mtd_partition *mtd_find_partition_by_name(const char *name);

// The in-use slot whose "/dev/mtdblock%d" path equals the argument, or null.
const mtd_partition *mtd_find_partition_by_device_name(const char *device);

// Geometry from the kernel device (MEMGETINFO). Each out-parameter may be
// null. Returns 0, or -1 with errno set and nothing written.
int mtd_partition_info(const mtd_partition *partition, uint32_t *total_size, uint32_t *erase_size,
                       uint32_t *write_size);

// Mounts the partition's block device, falling back to read-only, and makes
// sure the mount point is searchable. Returns 0, or -1 with errno set.
int mtd_mount_partition(const mtd_partition *partition, const char *mount_point,
                        const char *filesystem, int read_only);

// A new reader at the partition's start, or null.
mtd_reader *mtd_read_partition(const mtd_partition *partition);

// Exactly len bytes of the good-block stream, or -1 with errno set (ENOSPC:
// out of good blocks; otherwise the ECC counters could not be read). Each
// block skipped for a fault rather than a bad-block mark adds to unreadable.
ssize_t mtd_read_data(mtd_reader *reader, char *data, size_t len);

// Moves the device position to offset; returns it, or -1.
off_t mtd_read_skip_to(mtd_reader *reader, int32_t offset);

// Closes the device and frees the reader.
void mtd_read_close(mtd_reader *reader);

// A new writer at the partition's start with an empty buffer and no
// events, or null.
mtd_writer *mtd_write_partition(const mtd_partition *partition);

// Takes all len bytes and returns len, or -1 with errno set. After a failed
// block write every later call fails the same way and writes nothing.
// Each erase block is erased, written and read back, bad blocks are passed
// over, a block that keeps failing is given up and its data go into the
// next usable one. A block given up is marked bad only on the evidence
// stated in mtd_writer.cpp, and at most MTD_MARK_BOUND of them; the one
// past the bound fails the write (EIO) unmarked. Either way it is recorded
// in the writer's events. Other failures: ENOSPC (no usable block left),
// EIO (more blocks given up in a row than wear explains), the errno of a
// mark the kernel refused, or of a position that cannot be read or set.
ssize_t mtd_write_data(mtd_writer *writer, const char *data, size_t len);

// Writes out a partial buffer, then erases blocks (negative: to the end).
// Returns the offset just past the last block treated, or -1.
off_t mtd_erase_blocks(mtd_writer *writer, int blocks);

// Writes out a partial buffer padded with zeros, closes the device and frees
// the writer in every case. Returns 0, or -1. A writer whose block write
// failed writes nothing more: close only frees it and returns -1. When
// events is not null it receives the writer's events, the close's own
// included, whatever the result.
int mtd_write_close(mtd_writer *writer, mtd_write_events *events = nullptr);

// One erase block at a fixed offset of the partition, for a record that
// must stay where its readers look (the stored security floor): nothing is
// passed over to another block and no block is marked bad.
//
// Reads the first len (at most erase_size) bytes of the block at offset
// (a multiple of erase_size) into data: 0; 1 when the kernel reports the
// block bad (nothing read); 2 when the read failed or the ECC could not
// correct it (data not to be trusted); -1 with errno when the device cannot
// be opened, asked about the block or its ECC counters read.
int mtd_read_block_at(const mtd_partition *partition, uint32_t offset, char *data, size_t len);

// Erases the block at offset, writes len bytes (whole pages, at most
// erase_size) at its start and reads them back, in the attempts a writer
// makes on one block (so a dip of the supply is walked through the same
// way). 0; -1 with errno: EIO when every attempt failed (the block is left
// in whatever state the last one gave), else the errno of the open.
int mtd_write_block_at(const mtd_partition *partition, uint32_t offset, const char *data,
                       size_t len);

// Owners for the callers: each closes what it holds when it goes out of
// scope. A writer whose close result counts is taken back with release() and
// closed by its owner (its events with it). A writer closed here after its
// write failed has no events the caller could not read from it before.
struct mtd_reader_guard {
    mtd_reader *reader;
    explicit mtd_reader_guard(mtd_reader *r) : reader(r) {}
    mtd_reader_guard(const mtd_reader_guard &) = delete;
    mtd_reader_guard &operator=(const mtd_reader_guard &) = delete;
    ~mtd_reader_guard() {
        if (reader != nullptr)
            mtd_read_close(reader);
    }
};

struct mtd_writer_guard {
    mtd_writer *writer;
    explicit mtd_writer_guard(mtd_writer *w) : writer(w) {}
    mtd_writer_guard(const mtd_writer_guard &) = delete;
    mtd_writer_guard &operator=(const mtd_writer_guard &) = delete;
    ~mtd_writer_guard() {
        if (writer != nullptr)
            mtd_write_close(writer);
    }
    mtd_writer *release() {
        mtd_writer *w = writer;
        writer = nullptr;
        return w;
    }
};
