#include "nv/restore.h"

#include <cstdlib>

#include "flash/mtdutils.h"
#include "flash/update_partition.h"
#include "nv/backup.h"
#include "nv/lcd.h"
#include "nv/nvids.h"
#include "nv/qmi_nv.h"
#include "nv/record.h"
#include "nv/stream_in.h"
#include "process/shell.h"
#include "process/uplog.h"

namespace {

constexpr const char *FOTA_PARTITION = "fota";

// The device's own follow-up commands; their outcome is not followed.
void ignore_result(int) {}

// A long item's value holds both parts, split at the midpoint. Done only
// when both writes were.
nv_answer set_long_item(uint16_t id, const unsigned char *value, uint32_t length) {
    uplog_write("begin set 24972 long nv\n");
    const uint32_t half = length / 2;
    nv_answer answer = qmi_store_nv(id, value, half);
    if (answer != nv_answer::done)
        return answer;
    uplog_write("begin set 24972 long nv\n");
    answer = qmi_store_nv(static_cast<uint16_t>(id + NV_LONG_COMPANION_OFFSET), value + half,
                          length - half);
    if (answer == nv_answer::done)
        uplog_write("begin set 24972 long nv ok\n");
    return answer;
}

// What the modem made of the records.
struct sent_items {
    uint32_t items;
    uint32_t refused;
    uint32_t unanswered;
};

// One walk over the checked stream in memory, each record sent in stream
// order; a record the modem refuses is skipped.
sent_items send_records(const nv_stream_in &in) {
    sent_items sent{0, 0, 0};
    size_t pos = 0;
    nv_record record{0, 0, 0};
    const unsigned char *value = nullptr;
    for (size_t at = pos; next_nv_record(in, &pos, &record, &value); at = pos) {
        if (at == 0 && in.marked)
            continue;
        if (record.tag == NV_TAG_NO_VALUE) {
            uplog_write("id %d len %d\n", record.id, static_cast<int>(record.length));
            continue;
        }
        ++sent.items;
        nv_answer answer = nv_answer::done;
        if (is_long_nv(record.id)) {
            answer = set_long_item(record.id, value, record.length);
        } else {
            answer = qmi_store_nv(record.id, value, record.length);
            if (answer == nv_answer::done)
                uplog_write("id:%u\n", record.id);
        }
        if (answer == nv_answer::refused)
            ++sent.refused;
        if (answer == nv_answer::unanswered)
            ++sent.unanswered;
    }
    return sent;
}

int restore_from_fota() {
    uint32_t write_size = 0;
    partition_lookup outcome;
    const mtd_partition *fota = find_update_partition(FOTA_PARTITION, 0, &write_size, &outcome);
    if (fota == nullptr) {
        uplog_partition_lookup(outcome, FOTA_PARTITION);
        return -1;
    }
    // The stream is read and checked whole before anything goes to the
    // modem, and sent from memory: a block that reads well once and not
    // twice cannot leave the modem half restored.
    nv_stream_in in;
    if (read_nv_stream(fota, write_size, true, &in) != 0)
        return -1;
    // Requests over a connection that is not open cannot be answered.
    if (!dms_connected) {
        uplog_write("nv restore failed: the modem connection is not open\n");
        return -1;
    }
    const sent_items sent = send_records(in);
    if (sent.refused > 0)
        uplog_write("%u of %u items not restored\n", sent.refused, sent.items);
    if (sent.unanswered > 0) {
        uplog_write("nv restore failed: %u of %u items got no answer\n", sent.unanswered,
                    sent.items);
        return -1;
    }
    // Some items refused leave the others restored; none restored leaves the
    // modem as it was, which is no success to show.
    if (sent.items == 0) {
        uplog_write("nv restore failed: the backup holds no item\n");
        return -1;
    }
    if (sent.refused == sent.items) {
        uplog_write("nv restore failed: no item restored\n");
        return -1;
    }
    return 0;
}

} // namespace

int restore_nvinfo() {
    int result = restore_from_fota();
    uplog_write("restore nv end\n");
    return result;
}

void show_restore_result(int restored) {
    lcd_show(restored < 0 ? &gImage_failed : &gImage_100);
}

int upgrader_restore() {
    init_qmi();
    show_restore_result(restore_nvinfo());
    ignore_result(run_shell("cfg init"));
    ignore_result(run_shell("touch /set dm_usb_debug_mode "));
    ignore_result(run_shell("cfg clear"));
    uninit_qmi();
    return 0;
}

int upgrader_restore_refused() {
    show_restore_result(-1);
    return 0;
}
