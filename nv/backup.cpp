#include "nv/backup.h"
#include "nv/nvids.h"
#include "nv/record.h"

#include <cstdio>
#include <cstring>

#include "base/owners.h"
#include "cookie/cookie.h"
#include "flash/mtdutils.h"
#include "flash/update_partition.h"
#include "image/image.h"
#include "image/stored_floor.h"
#include "nv/qmi_nv.h"
#include "nv/stream_in.h"
#include "process/uplog.h"

namespace {

constexpr const char *FOTA_PARTITION = "fota";

// The stream collected in memory before anything of "fota" is touched,
// grown by erase blocks up to the partition's size, with the checksum its
// trailer takes.
struct stream_out {
    malloc_ptr<unsigned char[]> bytes;
    size_t size;
    size_t capacity;
    size_t limit;
    uint32_t step;
    uint32_t crc;
};

enum class collected { ok, no_memory, too_large };

collected append(stream_out *out, const unsigned char *data, size_t size) {
    if (out->size + size > out->capacity) {
        size_t capacity = out->capacity;
        while (capacity < out->size + size)
            capacity += out->step;
        if (capacity > out->limit)
            return collected::too_large;
        unsigned char *grown = static_cast<unsigned char *>(realloc(out->bytes.get(), capacity));
        if (grown == nullptr)
            return collected::no_memory;
        out->bytes.release();
        out->bytes.reset(grown);
        out->capacity = capacity;
    }
    if (size > 0)
        memcpy(out->bytes.get() + out->size, data, size);
    out->size += size;
    out->crc = crc32(out->crc, data, size);
    return collected::ok;
}

collected append_record(stream_out *out, const nv_record &record, const unsigned char *value) {
    unsigned char header[NV_RECORD_HEADER_SIZE];
    encode_nv_record(record, header);
    collected c = append(out, header, sizeof header);
    if (c == collected::ok && record.tag == NV_TAG_ITEM)
        c = append(out, value, record.length);
    return c;
}

// The end tag, then the trailer over everything before it.
collected append_end(stream_out *out) {
    const unsigned char end_tag = NV_TAG_END;
    collected c = append(out, &end_tag, 1);
    if (c != collected::ok)
        return c;
    unsigned char trailer[NV_TRAILER_SIZE];
    encode_nv_trailer(nv_trailer{NV_TRAILER_MAGIC, static_cast<uint32_t>(out->size), out->crc},
                      trailer);
    return append(out, trailer, sizeof trailer);
}

int collect_failed(collected c) {
    // A stream larger than "fota" could not be written whole.
    uplog_write(c == collected::no_memory ? "can not malloc space" : "write fota failed\n");
    return -1;
}

// Reads one table entry into record (2 * W bytes; part holds W). Done with
// its value length, refused (skipped) or without an answer.
nv_answer read_entry(uint16_t id, unsigned char *record, unsigned char *part, uint32_t write_size,
                     uint32_t *value_length) {
    uint32_t limit = 2 * write_size;
    if (!is_long_nv(id)) {
        uplog_write("begin read comm nv\n");
        const nv_answer answer = qmi_fetch_nv(id, record, &limit);
        *value_length = limit;
        return answer;
    }

    uplog_write("begin read 24972 long nv\n");
    nv_answer answer = qmi_fetch_nv(id, record, &limit);
    if (answer != nv_answer::done)
        return answer;
    uint32_t first = limit;
    uint32_t room = 2 * write_size - first;
    uint32_t second = write_size < room ? write_size : room;
    answer = qmi_fetch_nv(static_cast<uint16_t>(id + NV_LONG_COMPANION_OFFSET), part, &second);
    if (answer != nv_answer::done)
        return answer;
    // The stream keeps no boundary between the parts and the restore splits
    // the value at its midpoint, so parts of unequal length could only come
    // back as wrong bytes in both items.
    if (first != second) {
        uplog_write("skip long nv %d: parts %u and %u differ\n", id, first, second);
        return nv_answer::refused;
    }
    uplog_write("begin backup  24972 long nv\n");
    memcpy(record + first, part, second);
    *value_length = first + second;
    return nv_answer::done;
}

// What the walk over the table got from the modem.
struct walk_result {
    uint32_t items;
    uint32_t unanswered;
};

// A stream that holds less than the modem has: the reason, or null for a
// stream with every request answered and at least one item.
const char *lesser_reason(const walk_result &walk, char *text, size_t size) {
    if (!dms_connected)
        return "the modem connection is not open";
    if (walk.unanswered > 0) {
        snprintf(text, size, "%u requests got no answer", walk.unanswered);
        return text;
    }
    if (walk.items == 0)
        return "no item could be read";
    return nullptr;
}

// Whether "fota" holds a stream that a backup must not replace with a
// lesser one: read back whole, its trailer checked, at least one item. 1,
// 0, or -1 when that cannot be known (no memory, no reader).
int fota_holds_whole_stream(const mtd_partition *fota, uint32_t write_size) {
    nv_stream_in in;
    if (read_nv_stream(fota, write_size, false, &in) == 0)
        return in.marked && in.items > 0 ? 1 : 0;
    return in.unchecked ? -1 : 0;
}

// The collected stream written from the start of "fota", the last block
// with it. Closing writes that block, the one holding the trailer: a stream
// that did not reach the flash is no backup. The writer sees "fota" end
// where the stored floor's blocks begin, so bad blocks passed over in front
// cannot push the stream into them.
int write_stream(const mtd_partition *fota, const stream_out &stream) {
    mtd_partition front = *fota;
    front.size = stored_floor_area_start(fota->size, fota->erase_size);
    mtd_writer_guard out{mtd_write_partition(&front)};
    if (out.writer == nullptr) {
        uplog_write("open mtd partition failed\n");
        return -1;
    }
    if (mtd_write_data(out.writer, reinterpret_cast<const char *>(stream.bytes.get()),
                       stream.size) != static_cast<ssize_t>(stream.size)) {
        uplog_write_events(out.writer->events, fota);
        uplog_write("write fota failed\n");
        return -1;
    }
    mtd_write_events events;
    const int closed = mtd_write_close(out.release(), &events);
    uplog_write_events(events, fota);
    if (closed != 0) {
        uplog_write("close fota failed\n");
        return -1;
    }
    return 0;
}

int backup_to_fota(bool *whole) {
    uint32_t write_size = 0;
    partition_lookup outcome;
    const mtd_partition *fota = find_update_partition(FOTA_PARTITION, 0, &write_size, &outcome);
    if (fota == nullptr) {
        uplog_partition_lookup(outcome, FOTA_PARTITION);
        return -1;
    }
    malloc_ptr<unsigned char[]> record(
        static_cast<unsigned char *>(malloc(2 * static_cast<size_t>(write_size))));
    malloc_ptr<unsigned char[]> part;
    if (record != nullptr)
        part.reset(static_cast<unsigned char *>(malloc(write_size)));
    if (record == nullptr || part == nullptr) {
        uplog_write("can not malloc space");
        return -1;
    }

    // The last blocks of "fota" hold the stored floor: the stream stays in
    // front of them.
    const size_t limit = stored_floor_area_start(fota->size, fota->erase_size);
    stream_out stream{malloc_ptr<unsigned char[]>(), 0, 0, limit, fota->erase_size, 0};
    collected c = append_record(&stream, NV_MARKER, nullptr);
    if (c != collected::ok)
        return collect_failed(c);
    uplog_write("begin read nv\n");
    walk_result walk{0, 0};
    for (size_t i = 0; i < NVIDS_COUNT; ++i) {
        uint16_t id = nvids[i];
        uint32_t length = 0;
        const nv_answer answer = read_entry(id, record.get(), part.get(), write_size, &length);
        if (answer == nv_answer::unanswered)
            ++walk.unanswered;
        if (answer != nv_answer::done)
            continue;
        c = append_record(&stream, nv_record{NV_TAG_ITEM, id, length}, record.get());
        if (c != collected::ok)
            return collect_failed(c);
        ++walk.items;
        uplog_write("write nv %d ok\n", id);
    }
    c = append_end(&stream);
    if (c != collected::ok)
        return collect_failed(c);

    // The calibration the stream exists for must survive a modem that is
    // away or dies half-way: a whole backup already in "fota" is kept.
    char text[64];
    const char *lesser = lesser_reason(walk, text, sizeof text);
    if (lesser != nullptr) {
        const int held = fota_holds_whole_stream(fota, write_size);
        if (held < 0)
            return -1;
        if (held > 0) {
            uplog_write("nv backup kept: %s\n", lesser);
            *whole = true;
            return 0;
        }
    }
    if (write_stream(fota, stream) != 0)
        return -1;
    *whole = lesser == nullptr;
    return 0;
}

} // namespace

int backup_nvinfo_whole(bool *whole) {
    *whole = false;
    uplog_write("begin backup\n");
    int result = backup_to_fota(whole);
    uplog_write("backup nv end\n");
    return result;
}

int backup_nvinfo() {
    bool whole = false;
    return backup_nvinfo_whole(&whole);
}

int upgrader_backup() {
    init_qmi();
    // A cookie set over the stream being rewritten would hand over what a
    // cut leaves half written: it is cleared first, and set again only over
    // a whole stream. A backup that fails or leaves a lesser stream
    // withdraws the hand-over.
    bool cookie_was_set = false;
    if (clear_fota_cookie_if_set(&cookie_was_set) == 0) {
        bool whole = false;
        const int result = backup_nvinfo_whole(&whole);
        if (cookie_was_set) {
            if (result == 0 && whole)
                set_fota_cookie_mtd();
            else
                uplog_write("hand-over withdrawn: the FOTA cookie is left clear\n");
        }
    }
    uninit_qmi();
    return 0;
}
