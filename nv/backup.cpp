#include "nv/backup.h"

#include <cstring>

#include "cookie/cookie.h"
#include "flash/mtdutils.h"
#include "frontend/update_partition.h"
#include "frontend/uplog.h"
#include "image/image.h"
#include "nv/qmi_nv.h"

namespace {

constexpr const char *FOTA_PARTITION = "fota";

// The stream being written, with the length and checksum its trailer takes.
struct stream_out {
    mtd_writer *writer;
    uint32_t length;
    uint32_t crc;
};

bool write_field(stream_out *out, const unsigned char *data, size_t size) {
    if (mtd_write_data(out->writer, reinterpret_cast<const char *>(data), size) !=
        static_cast<ssize_t>(size))
        return false;
    out->length += static_cast<uint32_t>(size);
    out->crc = crc32(out->crc, data, size);
    return true;
}

// Tag, id, length and value, each as its own write.
bool write_record(stream_out *out, const nv_record &record, const unsigned char *value) {
    unsigned char header[NV_RECORD_HEADER_SIZE];
    encode_nv_record(record, header);
    return write_field(out, header, 1) && write_field(out, header + 1, 2) &&
           write_field(out, header + 3, 4) &&
           (record.tag != NV_TAG_ITEM || record.length == 0 ||
            write_field(out, value, record.length));
}

// The end tag, then the trailer over everything before it.
bool write_end(stream_out *out) {
    const unsigned char end_tag = NV_TAG_END;
    if (!write_field(out, &end_tag, 1))
        return false;
    unsigned char trailer[NV_TRAILER_SIZE];
    encode_nv_trailer(nv_trailer{NV_TRAILER_MAGIC, out->length, out->crc}, trailer);
    return mtd_write_data(out->writer, reinterpret_cast<const char *>(trailer), sizeof trailer) ==
           static_cast<ssize_t>(sizeof trailer);
}

// Reads one table entry into record (2 * W bytes; part holds W). Returns
// false when the item is to be skipped, else true with its value length.
bool read_entry(uint16_t id, unsigned char *record, unsigned char *part, uint32_t write_size,
                uint32_t *value_length) {
    uint32_t limit = 2 * write_size;
    if (!is_long_nv(id)) {
        uplog_write("begin read comm nv\n");
        if (qmi_get_nv(id, record, &limit) != 0)
            return false;
        *value_length = limit;
        return true;
    }

    uplog_write("begin read 24972 long nv\n");
    if (qmi_get_nv(id, record, &limit) != 0)
        return false;
    uint32_t first = limit;
    uint32_t room = 2 * write_size - first;
    uint32_t second = write_size < room ? write_size : room;
    if (qmi_get_nv(static_cast<uint16_t>(id + NV_LONG_COMPANION_OFFSET), part, &second) != 0)
        return false;
    // The stream keeps no boundary between the parts and the restore splits
    // the value at its midpoint, so parts of unequal length could only come
    // back as wrong bytes in both items.
    if (first != second) {
        uplog_write("skip long nv %d: parts %u and %u differ\n", id, first, second);
        return false;
    }
    uplog_write("begin backup  24972 long nv\n");
    memcpy(record + first, part, second);
    *value_length = first + second;
    return true;
}

int backup_to_fota() {
    uint32_t write_size = 0;
    const mtd_partition *fota = find_update_partition(FOTA_PARTITION, 0, &write_size);
    if (fota == nullptr)
        return -1;
    nv_buffer record(static_cast<unsigned char *>(malloc(2 * static_cast<size_t>(write_size))));
    nv_buffer part;
    if (record != nullptr)
        part.reset(static_cast<unsigned char *>(malloc(write_size)));
    if (record == nullptr || part == nullptr) {
        uplog_write("can not malloc space");
        return -1;
    }
    mtd_writer_guard out{mtd_write_partition(fota)};
    if (out.writer == nullptr) {
        uplog_write("open mtd partition failed\n");
        return -1;
    }

    stream_out stream{out.writer, 0, 0};
    if (!write_record(&stream, NV_MARKER, nullptr)) {
        uplog_write("write fota failed\n");
        return -1;
    }
    uplog_write("begin read nv\n");
    for (size_t i = 0; i < NVIDS_COUNT; ++i) {
        uint16_t id = nvids[i];
        uint32_t length = 0;
        if (!read_entry(id, record.get(), part.get(), write_size, &length))
            continue;
        if (!write_record(&stream, nv_record{NV_TAG_ITEM, id, length}, record.get())) {
            uplog_write("write fota failed\n");
            return -1;
        }
        uplog_write("write nv %d ok\n", id);
    }
    if (!write_end(&stream)) {
        uplog_write("write fota failed\n");
        return -1;
    }
    // Closing writes the last block, the one holding the trailer: a stream
    // that did not reach the flash is no backup.
    if (mtd_write_close(out.release()) != 0) {
        uplog_write("close fota failed\n");
        return -1;
    }
    return 0;
}

} // namespace

int backup_nvinfo() {
    uplog_write("begin backup\n");
    int result = backup_to_fota();
    uplog_write("backup nv end\n");
    return result;
}

int upgrader_backup() {
    init_qmi();
    // A cookie set over the backup being rewritten would hand over a stream
    // that a cut leaves half written: it is cleared first, and set again
    // only over a whole backup.
    bool cookie_was_set = false;
    if (clear_fota_cookie_if_set(&cookie_was_set) == 0 && backup_nvinfo() == 0 && cookie_was_set)
        set_fota_cookie_mtd();
    uninit_qmi();
    return 0;
}
