#include "nv/stream_in.h"

#include <cstdlib>

#include "image/image.h"
#include "process/uplog.h"

namespace {

enum class parsed { record, end, short_of_bytes, unknown_tag, too_long };

// The record at pos of the held bytes; *next is where the next one starts.
parsed parse_record(const unsigned char *bytes, size_t held, size_t pos, uint64_t room,
                    nv_record *record, size_t *next) {
    if (held - pos < 1)
        return parsed::short_of_bytes;
    const uint8_t tag = bytes[pos];
    if (tag == NV_TAG_END) {
        *record = nv_record{tag, 0, 0};
        *next = pos + 1;
        return parsed::end;
    }
    if (tag != NV_TAG_ITEM && tag != NV_TAG_NO_VALUE)
        return parsed::unknown_tag;
    if (held - pos < NV_RECORD_HEADER_SIZE)
        return parsed::short_of_bytes;
    *record = decode_nv_record(bytes + pos);
    size_t size = NV_RECORD_HEADER_SIZE;
    if (tag == NV_TAG_ITEM) {
        if (record->length > room)
            return parsed::too_long;
        size += record->length;
    }
    if (held - pos < size)
        return parsed::short_of_bytes;
    *next = pos + size;
    return parsed::record;
}

// One reading of the stream; the reasons it is refused are logged only when
// asked.
struct reading {
    mtd_reader *reader;
    uint32_t erase_size;
    bool log_faults;
    nv_stream_in *in;
};

// One more block of the stream, straight into the buffer, which grows by
// that block. Not ok when the memory runs out, the partition ends, or a
// block had to be passed over for a fault: what came instead is the next
// block, not the stream.
enum class block_read { ok, no_memory, partition_end, passed_over };
block_read read_one_block(const reading &r) {
    nv_stream_in *in = r.in;
    unsigned char *grown =
        static_cast<unsigned char *>(realloc(in->bytes.get(), in->held + r.erase_size));
    if (grown == nullptr)
        return block_read::no_memory;
    in->bytes.release();
    in->bytes.reset(grown);
    if (mtd_read_data(r.reader, reinterpret_cast<char *>(grown + in->held), r.erase_size) !=
        static_cast<ssize_t>(r.erase_size))
        return r.reader->unreadable == 0 ? block_read::partition_end : block_read::passed_over;
    in->held += r.erase_size;
    return r.reader->unreadable == 0 ? block_read::ok : block_read::passed_over;
}

bool read_more(const reading &r) {
    switch (read_one_block(r)) {
    case block_read::ok:
        return true;
    case block_read::no_memory:
        uplog_write("can not malloc space");
        r.in->unchecked = true;
        return false;
    case block_read::partition_end:
        if (r.log_faults)
            uplog_write("read fota failed\n");
        return false;
    case block_read::passed_over:
        if (r.log_faults)
            uplog_write("nv backup damaged: a block of it cannot be read\n");
        return false;
    }
    return false;
}

// The trailer right behind the end record: its length and checksum must be
// those of the stream.
int check_trailer(const reading &r) {
    const nv_stream_in &in = *r.in;
    while (in.held - in.length < NV_TRAILER_SIZE) {
        if (!read_more(r))
            return -1;
    }
    const nv_trailer trailer = decode_nv_trailer(in.bytes.get() + in.length);
    const uint32_t crc = crc32(0, in.bytes.get(), in.length);
    if (trailer.magic != NV_TRAILER_MAGIC) {
        if (r.log_faults)
            uplog_write("nv backup damaged: no trailer after the end record at byte %u\n",
                        in.length - 1);
        return -1;
    }
    if (trailer.length != in.length) {
        if (r.log_faults)
            uplog_write("nv backup damaged: %u bytes up to the end record, the trailer says %u\n",
                        in.length, trailer.length);
        return -1;
    }
    if (trailer.crc != crc) {
        if (r.log_faults)
            uplog_write("nv backup damaged: checksum %08x, the trailer says %08x\n", crc,
                        trailer.crc);
        return -1;
    }
    return 0;
}

// A stream without the marker is an older backup, which has no trailer. A
// trailer behind its end record belongs to a newer backup: the stream is
// older blocks followed by newer ones (a first block given up and left
// unmarked, say), values of two backups and records cut apart. What lies
// behind the end record of a sound older stream (zero bytes, or a block that
// cannot be had) is no trailer.
int check_no_trailer(const reading &r) {
    const nv_stream_in &in = *r.in;
    while (in.held - in.length < NV_TRAILER_SIZE) {
        if (read_one_block(r) != block_read::ok)
            return 0;
    }
    if (decode_nv_trailer(in.bytes.get() + in.length).magic != NV_TRAILER_MAGIC)
        return 0;
    if (r.log_faults)
        uplog_write(
            "nv backup damaged: a trailer after the end record at byte %u of a stream without "
            "marker\n",
            in.length - 1);
    return -1;
}

} // namespace

int read_nv_stream(const mtd_partition *fota, uint32_t write_size, bool log_faults,
                   nv_stream_in *in) {
    in->bytes.reset();
    in->held = 0;
    in->length = 0;
    in->items = 0;
    in->marked = false;
    in->unchecked = false;
    mtd_reader_guard guard{mtd_read_partition(fota)};
    if (guard.reader == nullptr) {
        uplog_write("open mtd partition failed\n");
        in->unchecked = true;
        return -1;
    }
    const reading r{guard.reader, fota->erase_size, log_faults, in};
    const uint64_t room = 2 * static_cast<uint64_t>(write_size);
    size_t pos = 0;
    for (;;) {
        nv_record record{0, 0, 0};
        size_t next = 0;
        switch (parse_record(in->bytes.get(), in->held, pos, room, &record, &next)) {
        case parsed::short_of_bytes:
            if (!read_more(r))
                return -1;
            continue;
        case parsed::unknown_tag:
            if (r.log_faults)
                uplog_write("nv backup damaged: unknown tag %u at byte %zu\n", in->bytes[pos], pos);
            return -1;
        case parsed::too_long:
            if (r.log_faults)
                uplog_write("the nv %u len %d is too long\n", record.id,
                            static_cast<int>(record.length));
            return -1;
        case parsed::end:
            in->length = static_cast<uint32_t>(next);
            return in->marked ? check_trailer(r) : check_no_trailer(r);
        case parsed::record:
            if (pos == 0 && is_nv_marker(record))
                in->marked = true;
            else if (record.tag == NV_TAG_ITEM)
                ++in->items;
            pos = next;
            continue;
        }
    }
}

bool next_nv_record(const nv_stream_in &in, size_t *pos, nv_record *record,
                    const unsigned char **value) {
    size_t next = 0;
    const uint64_t any_length = UINT64_MAX;
    if (parse_record(in.bytes.get(), in.length, *pos, any_length, record, &next) != parsed::record)
        return false;
    *value = in.bytes.get() + *pos + NV_RECORD_HEADER_SIZE;
    *pos = next;
    return true;
}
