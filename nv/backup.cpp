#include "nv/backup.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "flash/mtdutils.h"
#include "frontend/update_partition.h"
#include "frontend/uplog.h"
#include "nv/qmi_nv.h"

namespace {

constexpr const char *FOTA_PARTITION = "fota";
constexpr uint16_t LONG_NV_FIRST = 24972;
constexpr uint16_t LONG_NV_LAST = 24975;
constexpr uint16_t LONG_NV_COMPANION_OFFSET = 30000;

struct free_deleter {
    void operator()(unsigned char *p) const { free(p); }
};
using buffer_ptr = std::unique_ptr<unsigned char[], free_deleter>;

bool write_field(mtd_writer *writer, const unsigned char *data, size_t size) {
    return mtd_write_data(writer, reinterpret_cast<const char *>(data), size) ==
           static_cast<ssize_t>(size);
}

// Tag, id, length and value, each as its own write.
bool write_record(mtd_writer *writer, uint16_t id, const unsigned char *value, uint32_t length) {
    unsigned char header[NV_RECORD_HEADER_SIZE];
    encode_nv_record(nv_record{NV_TAG_ITEM, id, length}, header);
    return write_field(writer, header, 1) && write_field(writer, header + 1, 2) &&
           write_field(writer, header + 3, 4) &&
           (length == 0 || write_field(writer, value, length));
}

// Reads one table entry into record (2 * W bytes; part holds W). Returns
// false when the item is to be skipped, else true with its value length.
bool read_entry(uint16_t id, unsigned char *record, unsigned char *part, uint32_t write_size,
                uint32_t *value_length) {
    uint32_t limit = 2 * write_size;
    if (id < LONG_NV_FIRST || id > LONG_NV_LAST) {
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
    if (qmi_get_nv(static_cast<uint16_t>(id + LONG_NV_COMPANION_OFFSET), part, &second) != 0)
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
    buffer_ptr record(static_cast<unsigned char *>(malloc(2 * static_cast<size_t>(write_size))));
    buffer_ptr part;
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

    uplog_write("begin read nv\n");
    for (size_t i = 0; i < NVIDS_COUNT; ++i) {
        uint16_t id = nvids[i];
        uint32_t length = 0;
        if (!read_entry(id, record.get(), part.get(), write_size, &length))
            continue;
        if (!write_record(out.writer, id, record.get(), length)) {
            uplog_write("write fota failed\n");
            return -1;
        }
        uplog_write("write nv %d ok\n", id);
    }
    const unsigned char end_tag = NV_TAG_END;
    if (!write_field(out.writer, &end_tag, 1)) {
        uplog_write("write fota failed\n");
        return -1;
    }
    // Closing writes the last block, the one holding the end tag: a stream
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
    backup_nvinfo();
    uninit_qmi();
    return 0;
}
