#include "nv/restore.h"

#include <cstdlib>

#include "flash/mtdutils.h"
#include "frontend/shell.h"
#include "frontend/update_partition.h"
#include "frontend/uplog.h"
#include "image/image.h"
#include "nv/backup.h"
#include "nv/lcd.h"
#include "nv/qmi_nv.h"

namespace {

constexpr const char *FOTA_PARTITION = "fota";

// The device's own follow-up commands; their outcome is not followed.
void ignore_result(int) {}

// One reading of the stream from its first byte, with the length and
// checksum of what was read.
struct stream_in {
    mtd_reader *reader;
    uint32_t length;
    uint32_t crc;
};

// A field read in full from where the last one ended. A block the reader
// passed over for a fault fails the field: what it delivered instead comes
// from the next block, not from the stream.
bool read_field(stream_in *in, void *field, size_t size) {
    if (mtd_read_data(in->reader, static_cast<char *>(field), size) != static_cast<ssize_t>(size) ||
        in->reader->unreadable != 0)
        return false;
    in->length += static_cast<uint32_t>(size);
    in->crc = crc32(in->crc, field, size);
    return true;
}

int read_failed(const stream_in &in) {
    if (in.reader->unreadable != 0)
        uplog_write("nv backup damaged: a block of it cannot be read\n");
    else
        uplog_write("read fota failed\n");
    return -1;
}

// Id and value length of a tag 1 or 2 record.
bool read_record_header(stream_in *in, nv_record *record) {
    unsigned char header[NV_RECORD_HEADER_SIZE] = {};
    if (!read_field(in, header + 1, 2) || !read_field(in, header + 3, 4))
        return false;
    const nv_record read = decode_nv_record(header);
    record->id = read.id;
    record->length = read.length;
    return true;
}

// The trailer right after the end record: its length and checksum must be
// those of the stream read.
int check_trailer(stream_in *in) {
    const uint32_t length = in->length, crc = in->crc;
    unsigned char bytes[NV_TRAILER_SIZE];
    if (!read_field(in, bytes, sizeof bytes))
        return read_failed(*in);
    const nv_trailer trailer = decode_nv_trailer(bytes);
    if (trailer.magic != NV_TRAILER_MAGIC) {
        uplog_write("nv backup damaged: no trailer after the end record at byte %u\n", length - 1);
        return -1;
    }
    if (trailer.length != length) {
        uplog_write("nv backup damaged: %u bytes up to the end record, the trailer says %u\n",
                    length, trailer.length);
        return -1;
    }
    if (trailer.crc != crc) {
        uplog_write("nv backup damaged: checksum %08x, the trailer says %08x\n", crc, trailer.crc);
        return -1;
    }
    return 0;
}

// A long item's value holds both parts, split at the midpoint.
void set_long_item(uint16_t id, const unsigned char *value, uint32_t length) {
    uplog_write("begin set 24972 long nv\n");
    const uint32_t half = length / 2;
    if (qmi_set_nv(id, value, half) != 0)
        return;
    uplog_write("begin set 24972 long nv\n");
    if (qmi_set_nv(static_cast<uint16_t>(id + NV_LONG_COMPANION_OFFSET), value + half,
                   length - half) != 0)
        return;
    uplog_write("begin set 24972 long nv ok\n");
}

// The check reads the stream to its end and writes nothing; the writing
// pass sends each record to the modem as it reads it.
enum class stream_pass { check, write };

// One pass over the stream with a fresh reader; value holds room bytes.
// *marked tells whether the stream opened with the marker (set by the
// check, which then also checks the trailer).
int read_stream(const mtd_partition *fota, stream_pass pass, unsigned char *value, uint64_t room,
                bool *marked) {
    mtd_reader_guard guard{mtd_read_partition(fota)};
    if (guard.reader == nullptr) {
        uplog_write("open mtd partition failed\n");
        return -1;
    }
    stream_in in{guard.reader, 0, 0};
    const bool writing = pass == stream_pass::write;
    for (bool first = true;; first = false) {
        nv_record record{0, 0, 0};
        if (!read_field(&in, &record.tag, 1))
            return read_failed(in);
        if (record.tag == NV_TAG_END)
            break;
        if (record.tag != NV_TAG_ITEM && record.tag != NV_TAG_NO_VALUE) {
            if (!writing)
                uplog_write("nv backup damaged: unknown tag %u at byte %u\n", record.tag,
                            in.length - 1);
            return -1;
        }
        if (!read_record_header(&in, &record))
            return read_failed(in);
        if (first && is_nv_marker(record)) {
            if (!writing)
                *marked = true;
            continue;
        }
        if (record.tag == NV_TAG_NO_VALUE) {
            if (writing)
                uplog_write("id %d len %d\n", record.id, static_cast<int>(record.length));
            continue;
        }
        if (record.length > room) {
            uplog_write("the nv %u len %d is too long\n", record.id,
                        static_cast<int>(record.length));
            return -1;
        }
        if (!read_field(&in, value, record.length))
            return read_failed(in);
        if (!writing)
            continue;
        if (is_long_nv(record.id))
            set_long_item(record.id, value, record.length);
        else if (qmi_set_nv(record.id, value, record.length) == 0)
            uplog_write("id:%u\n", record.id);
    }
    return writing || !*marked ? 0 : check_trailer(&in);
}

int restore_from_fota() {
    uint32_t write_size = 0;
    const mtd_partition *fota = find_update_partition(FOTA_PARTITION, 0, &write_size);
    if (fota == nullptr)
        return -1;
    const uint64_t room = 2 * static_cast<uint64_t>(write_size);
    nv_buffer value(static_cast<unsigned char *>(malloc(static_cast<size_t>(room))));
    if (value == nullptr) {
        uplog_write("can not malloc space");
        return -1;
    }
    // Nothing goes to the modem unless the whole stream reads back sound.
    bool marked = false;
    if (read_stream(fota, stream_pass::check, value.get(), room, &marked) != 0)
        return -1;
    return read_stream(fota, stream_pass::write, value.get(), room, &marked);
}

} // namespace

int restore_nvinfo() {
    int result = restore_from_fota();
    uplog_write("restore nv end\n");
    return result;
}

int upgrader_restore() {
    init_qmi();
    const int restored = restore_nvinfo();
    lcd_show(restored < 0 ? &gImage_failed : &gImage_100);
    ignore_result(run_shell("cfg init"));
    ignore_result(run_shell("touch /set dm_usb_debug_mode "));
    ignore_result(run_shell("cfg clear"));
    uninit_qmi();
    return 0;
}
