#include "nv/restore.h"

#include <cstdlib>
#include <memory>

#include "flash/mtdutils.h"
#include "frontend/update_partition.h"
#include "frontend/uplog.h"
#include "nv/backup.h"
#include "nv/lcd.h"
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

// The device's own follow-up commands; their outcome is not followed.
void ignore_result(int) {}

bool read_field(mtd_reader *reader, void *field, size_t size) {
    return mtd_read_data(reader, static_cast<char *>(field), size) == static_cast<ssize_t>(size);
}

// Id and value length of a tag 1 or 2 record.
bool read_record_header(mtd_reader *reader, uint16_t *id, uint32_t *length) {
    unsigned char header[NV_RECORD_HEADER_SIZE] = {};
    if (!read_field(reader, header + 1, 2) || !read_field(reader, header + 3, 4))
        return false;
    const nv_record record = decode_nv_record(header);
    *id = record.id;
    *length = record.length;
    return true;
}

// A long item's value holds both parts, split at the midpoint.
void set_long_item(uint16_t id, const unsigned char *value, uint32_t length) {
    uplog_write("begin set 24972 long nv\n");
    const uint32_t half = length / 2;
    if (qmi_set_nv(id, value, half) != 0)
        return;
    uplog_write("begin set 24972 long nv\n");
    if (qmi_set_nv(static_cast<uint16_t>(id + LONG_NV_COMPANION_OFFSET), value + half,
                   length - half) != 0)
        return;
    uplog_write("begin set 24972 long nv ok\n");
}

int restore_from_fota() {
    uint32_t write_size = 0;
    const mtd_partition *fota = find_update_partition(FOTA_PARTITION, 0, &write_size);
    if (fota == nullptr)
        return -1;
    const uint64_t room = 2 * static_cast<uint64_t>(write_size);
    buffer_ptr value(static_cast<unsigned char *>(malloc(static_cast<size_t>(room))));
    if (value == nullptr) {
        uplog_write("can not malloc space");
        return -1;
    }
    mtd_reader_guard in{mtd_read_partition(fota)};
    if (in.reader == nullptr) {
        uplog_write("open mtd partition failed\n");
        return -1;
    }

    for (;;) {
        unsigned char tag = 0;
        if (!read_field(in.reader, &tag, 1)) {
            uplog_write("read fota failed\n");
            return -1;
        }
        if (tag == NV_TAG_END)
            return 0;
        if (tag != NV_TAG_ITEM && tag != NV_TAG_NO_VALUE)
            return -1;

        uint16_t id = 0;
        uint32_t length = 0;
        if (!read_record_header(in.reader, &id, &length)) {
            uplog_write("read fota failed\n");
            return -1;
        }
        if (tag == NV_TAG_NO_VALUE) {
            uplog_write("id %d len %d\n", id, static_cast<int>(length));
            continue;
        }
        if (length > room) {
            uplog_write("the nv %u len %d is too long\n", id, static_cast<int>(length));
            return -1;
        }
        if (!read_field(in.reader, value.get(), length)) {
            uplog_write("read fota failed\n");
            return -1;
        }
        if (id >= LONG_NV_FIRST && id <= LONG_NV_LAST)
            set_long_item(id, value.get(), length);
        else if (qmi_set_nv(id, value.get(), length) == 0)
            uplog_write("id:%u\n", id);
    }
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
    ignore_result(system("cfg init"));
    ignore_result(system("touch /set dm_usb_debug_mode "));
    ignore_result(system("cfg clear"));
    uninit_qmi();
    return 0;
}
