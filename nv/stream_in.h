// The NV backup stream read back from "fota" into memory and checked there,
// for the restore and for the backup, which must know whether "fota" holds
// a whole stream before it writes over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/owners.h"
#include "flash/mtdutils.h"
#include "nv/record.h"

struct nv_stream_in {
    malloc_ptr<unsigned char[]> bytes; // whole erase blocks from the start of "fota"
    size_t held;                       // bytes read into bytes
    uint32_t length;                   // the stream up to and including its end record
    uint32_t items;                    // its tag-1 records
    bool marked;                       // it opens with the marker (and its trailer matched)
    // The stream could not be looked at for want of memory or of a reader,
    // not for what it holds.
    bool unchecked;
};

// Reads the stream, a block at a time as its records need them, and checks
// it: its end record reached over blocks that all read soundly, no unknown
// tag, no value longer than 2 * write_size, the trailer of a marked stream
// matching, no trailer behind the end record of one without the marker. 0,
// or -1 (logging the reason when log_faults; a reader or memory that
// cannot be had is logged always). Memory: the stream's blocks.
int read_nv_stream(const mtd_partition *fota, uint32_t write_size, bool log_faults,
                   nv_stream_in *in);

// Walks a checked stream: the record at *pos (its value at *value) and true,
// with *pos moved past it; false at the end record.
bool next_nv_record(const nv_stream_in &in, size_t *pos, nv_record *record,
                    const unsigned char **value);
