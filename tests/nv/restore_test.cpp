// The NV restore: the record stream of "fota" written back to the modem, and
// the "restore" command around it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "lcd_frame.h"
#include "modem.h"
#include "nv/backup.h"
#include "nv/lcd.h"
#include "nv/nvids.h"
#include "nv/qmi_nv.h"
#include "nv/record.h"
#include "nv/restore.h"
#include "qmi/qmi_client.h"
#include "stream.h"

namespace {

using bytes = std::vector<unsigned char>;
using nv_stream::cat;
using nv_stream::checked;
using nv_stream::header;
using nv_stream::item;

// What init_qmi leaves in the journal when it succeeds. A journal equal to this alone proves that
// no write reached the modem.
constexpr const char *JOURNAL_START = "init ok\nconnect rmnet0 ok\n";
// Logged last by restore_nvinfo on success and on failure, so it says nothing about the outcome.
constexpr const char *END = "restore nv end\n";

// What one qmi_set_nv call logs: sent and answered with result 0 or refused
// by the modem (result 1, error 17), or refused before sending.
enum class sent { ok, refused, not_sent };
std::string set_log(unsigned id, size_t length, sent how = sent::ok) {
    std::string log = "qmi_set_nv " + std::to_string(id) + " len " + std::to_string(length) + "\n";
    if (how == sent::ok)
        log += "qmi_client_send_msg_sync rc 0 result 0 errno 0\nqmi_put_nv result 0\n";
    if (how == sent::refused)
        log += "qmi_client_send_msg_sync rc 0 result 1 errno 17\nqmi_put_nv result -1\n";
    return log;
}

// The modem's journal line of a write.
std::string set_line(unsigned id, size_t length, const char *outcome = "ok") {
    return "set " + std::to_string(id) + " valid 1 length " + std::to_string(length) + " " +
           outcome + "\n";
}

class restore : public nv_test {
  protected:
    // "fota" as /dev/mtd1 behind another partition, holding the stream.
    void store(const bytes &stream, kd::geometry g = {}) {
        // The other partition takes number 0, so a restore that used the first partition instead
        // of looking for the name would find no stream.
        kd::add_mtd(0, "firmware");
        kd::add_mtd(1, "fota", g);
        kd::program(1, 0, stream.data(), stream.size());
    }

    // The connection has to open here. Tests of a failing connection call upgrader_restore or
    // handle init_qmi themselves.
    int run() {
        EXPECT_EQ(init_qmi(), 0);
        return restore_nvinfo();
    }
};

TEST_F(restore, EveryKindOfRecordInStreamOrder) {
    // The two values for id 550 differ in their seed, so the dump at the end shows which of them
    // was written last.
    const bytes v550 = modem::pattern(3, 1), again = modem::pattern(3, 2);
    const bytes odd = modem::pattern(21, 3);   // a long item: 10 and 11 bytes
    const bytes big = modem::pattern(3000, 4); // within 2 x W, over what QMI takes
    const bytes after = modem::pattern(5, 5);  // never read: behind the end tag
    store(
        cat({item(550, v550), header(NV_TAG_NO_VALUE, 4174, 99), item(24972, odd), item(5479, big),
             item(141, {}), item(550, again), bytes{NV_TAG_END}, item(20848, after)}));

    // An item that is too long for the modem is counted and skipped; it does not turn the result
    // into a failure.
    EXPECT_EQ(run(), 0);

    // The count of five is 550, 24972, 5479, 141 and 550 again: a long item counts once although
    // it takes two writes, and the record without a value does not count. The one not restored is
    // 5479, whose 3000 bytes exceed the 2048 that qmi_set_nv sends.
    EXPECT_EQ(kd::log_text(),
              set_log(550, 3) + "id:550\n" + "id 4174 len 99\n" + "begin set 24972 long nv\n" +
                  set_log(24972, 10) + "begin set 24972 long nv\n" + set_log(54972, 11) +
                  "begin set 24972 long nv ok\n" + set_log(5479, 3000, sent::not_sent) +
                  set_log(141, 0) + "id:141\n" + set_log(550, 3) + "id:550\n" +
                  "1 of 5 items not restored\n" + END);
    // An id saved twice is written twice, the later value last.
    EXPECT_EQ(modem::journal(), JOURNAL_START + set_line(550, 3) + set_line(24972, 10) +
                                    set_line(54972, 11) + set_line(141, 0) + set_line(550, 3));
    // Odd length 21: 10 bytes to the item, 11 to its companion.
    EXPECT_EQ(modem::out({"dump"}), "141\n550 " + modem::hex(again) + "\n24972 " +
                                        modem::hex(bytes(odd.begin(), odd.begin() + 10)) +
                                        "\n54972 " +
                                        modem::hex(bytes(odd.begin() + 10, odd.end())) + "\n");
}

// Streams with one outcome each: the result, the whole log and the writes
// the modem saw, in order.
struct stream_case {
    const char *name;
    // An empty stream programs no bytes, so the first tag is read from erased flash as 255.
    bytes stream; // empty: the partition is left erased
    std::string faults;
    int result;
    std::string log;
    std::string journal; // after the connection lines
};

class restore_stream : public restore, public ::testing::WithParamInterface<stream_case> {};

TEST_P(restore_stream, ResultLogAndWrites) {
    const stream_case &c = GetParam();
    // Loaded after the fixture has cleared the modem and before run connects, so the faults hold
    // for the whole restore.
    modem::load(c.faults);
    store(c.stream);
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(kd::log_text(), c.log + END);
    EXPECT_EQ(modem::journal(), JOURNAL_START + c.journal);
}

const bytes V3 = modem::pattern(3, 9);
// 4096 bytes are the longest value a record may have here. An ordinary item of that size is read
// but not sent; a long item is split into two writes of 2048, which just fit.
const bytes FULL = modem::pattern(4096, 10); // 2 x W with 2 KiB pages

INSTANTIATE_TEST_SUITE_P(
    Streams, restore_stream,
    ::testing::Values(
        // Nothing to restore is no restore.
        stream_case{"EndTagOnly",
                    {NV_TAG_END},
                    "",
                    -1,
                    "nv restore failed: the backup holds no item\n",
                    ""},
        stream_case{"RecordsWithoutValueOnly",
                    cat({header(NV_TAG_NO_VALUE, 4174, 99), bytes{NV_TAG_END}}), "", -1,
                    "id 4174 len 99\nnv restore failed: the backup holds no item\n", ""},
        stream_case{"Erased", {}, "", -1, "nv backup damaged: unknown tag 255 at byte 0\n", ""},
        stream_case{"UnknownTagWritesNothing",
                    cat({item(550, V3), bytes{3}, item(141, V3), bytes{NV_TAG_END}}), "", -1,
                    "nv backup damaged: unknown tag 3 at byte 10\n", ""},
        // Exactly 2 x W is read whole: the next record follows it.
        stream_case{"LongItemOfTwiceThePageSize",
                    cat({item(24973, FULL), item(550, V3), bytes{NV_TAG_END}}), "", 0,
                    "begin set 24972 long nv\n" + set_log(24973, 2048) +
                        "begin set 24972 long nv\n" + set_log(54973, 2048) +
                        "begin set 24972 long nv ok\n" + set_log(550, 3) + "id:550\n",
                    set_line(24973, 2048) + set_line(54973, 2048) + set_line(550, 3)},
        stream_case{"OrdinaryItemOfTwiceThePageSizeIsNotSent",
                    cat({item(5479, FULL), item(550, V3), bytes{NV_TAG_END}}), "", 0,
                    set_log(5479, 4096, sent::not_sent) + set_log(550, 3) + "id:550\n" +
                        "1 of 2 items not restored\n",
                    set_line(550, 3)},
        stream_case{"OneByteOverTwiceThePageSize",
                    cat({item(550, V3), header(NV_TAG_ITEM, 4174, 4097), bytes(4097, 0x5A),
                         bytes{NV_TAG_END}}),
                    "", -1, "the nv 4174 len 4097 is too long\n", ""},
        stream_case{"LengthOverTheSignedRangeIsTooLong",
                    cat({header(NV_TAG_ITEM, 65535, 0xFFFFFFFF), bytes{NV_TAG_END}}), "", -1,
                    "the nv 65535 len -1 is too long\n", ""},
        stream_case{
            "TagTwoIsFollowedByTheNextTag",
            cat({header(NV_TAG_NO_VALUE, 24972, 0x01020304), item(550, V3), bytes{NV_TAG_END}}), "",
            0, "id 24972 len 16909060\n" + set_log(550, 3) + "id:550\n", set_line(550, 3)},
        stream_case{"RefusedItemIsSkipped", cat({item(550, V3), item(141, V3), bytes{NV_TAG_END}}),
                    "fault 550 refuse\n", 0,
                    set_log(550, 3, sent::refused) + set_log(141, 3) + "id:141\n" +
                        "1 of 2 items not restored\n",
                    set_line(550, 3, "refused") + set_line(141, 3)},
        stream_case{"LongItemWhoseFirstWriteFailsLeavesItsCompanion",
                    cat({item(24974, modem::pattern(8, 1)), item(550, V3), bytes{NV_TAG_END}}),
                    "fault 24974 refuse\n", 0,
                    "begin set 24972 long nv\n" + set_log(24974, 4, sent::refused) +
                        set_log(550, 3) + "id:550\n" + "1 of 2 items not restored\n",
                    set_line(24974, 4, "refused") + set_line(550, 3)},
        // Half a long item is not restored: the stream's one item was not.
        stream_case{"LongItemWhoseSecondWriteFails",
                    cat({item(24975, modem::pattern(9, 1)), bytes{NV_TAG_END}}),
                    "fault 54975 refuse\n", -1,
                    "begin set 24972 long nv\n" + set_log(24975, 4) + "begin set 24972 long nv\n" +
                        set_log(54975, 5, sent::refused) + "1 of 1 items not restored\n" +
                        "nv restore failed: no item restored\n",
                    set_line(24975, 4) + set_line(54975, 5, "refused")},
        // Refused unsent (over 2048 bytes) or by the modem: none restored.
        stream_case{"EveryItemRefusedOneUnsent",
                    cat({item(5479, FULL), item(550, V3), bytes{NV_TAG_END}}), "fault 550 refuse\n",
                    -1,
                    set_log(5479, 4096, sent::not_sent) + set_log(550, 3, sent::refused) +
                        "2 of 2 items not restored\nnv restore failed: no item restored\n",
                    set_line(550, 3, "refused")},
        // Parts of unequal length are split at the midpoint all the same.
        stream_case{"LongItemOfLengthOne", cat({item(24972, {0x42}), bytes{NV_TAG_END}}), "", 0,
                    "begin set 24972 long nv\n" + set_log(24972, 0) + "begin set 24972 long nv\n" +
                        set_log(54972, 1) + "begin set 24972 long nv ok\n",
                    set_line(24972, 0) + set_line(54972, 1)},
        // Older records followed by a newer backup's end and trailer: blocks
        // of two backups.
        stream_case{"EndRecordWithATrailerButNoMarker",
                    cat({item(550, V3), bytes{NV_TAG_END},
                         nv_stream::trailer_of(cat({nv_stream::marker(), bytes{NV_TAG_END}}))}),
                    "", -1,
                    "nv backup damaged: a trailer after the end record at byte 10 of a stream "
                    "without marker\n",
                    ""}),
    [](const auto &test) { return std::string(test.param.name); });

// A field cut off by the end of "fota": one block of 2 KiB (W = 512), filled
// by two items of id 141, then the first bytes of the record under test.
struct cut_case {
    const char *name;
    bytes record; // cut after `fits` bytes
    // Counts from the record's tag. 0 puts the end of the partition right in front of the record,
    // so even its tag cannot be read.
    size_t fits;
};

class restore_cut : public restore, public ::testing::WithParamInterface<cut_case> {};

TEST_P(restore_cut, ReadFailureWritesNothing) {
    const cut_case &c = GetParam();
    const size_t block = 2048;
    // Sizes the two filler items so that the record's first fits bytes end with the block. For
    // fits = 9 it is 2048 - 9 - 14 = 2025: values of 1024 and 1001 bytes with their two headers
    // make 2039, and 9 more make 2048.
    const size_t fill = block - c.fits - 2 * NV_RECORD_HEADER_SIZE;
    // 1024 is the longest value allowed with W = 512, so the filling takes two items; the second,
    // at most 1010 bytes, is within the limit as well.
    const bytes first = modem::pattern(1024, 1), second = modem::pattern(fill - 1024, 2);
    bytes stream = cat({item(141, first), item(141, second), c.record});
    // Cuts the record under test at the block's end; the partition is this one block, so there is
    // nowhere to read on.
    stream.resize(block);
    store(stream, kd::geometry{static_cast<uint32_t>(block), static_cast<uint32_t>(block), 512});

    EXPECT_EQ(run(), -1);

    EXPECT_EQ(kd::log_text(), std::string("read fota failed\n") + END);
    // The two filler items were complete and readable, yet they are not written either.
    EXPECT_EQ(modem::journal(), JOURNAL_START);
}

// A header is one tag byte, two of id and four of length. 2 therefore cuts the id in half, 5
// leaves two length bytes, 6 leaves three, 7 is a header without any value, and 9 leaves two of
// the three value bytes.
INSTANTIATE_TEST_SUITE_P(
    Fields, restore_cut,
    ::testing::Values(cut_case{"Tag", item(550, V3), 0}, cut_case{"Id", item(550, V3), 2},
                      cut_case{"Length", item(550, V3), 5}, cut_case{"Value", item(550, V3), 9},
                      cut_case{"LongItemValue", item(24972, modem::pattern(10, 3)), 7},
                      cut_case{"TagTwoId", header(NV_TAG_NO_VALUE, 550, 3), 1},
                      cut_case{"TagTwoLength", header(NV_TAG_NO_VALUE, 550, 3), 6}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(restore, ValueLimitFollowsThePageSize) {
    // W = 512: 1024 bytes are taken, 1025 are too long.
    const bytes full = modem::pattern(1024, 4);
    // The limit is twice the page size from the partition's geometry, not a fixed number: the 1025
    // bytes refused here would pass with 2 KiB pages. The good item in front is not written.
    store(cat({item(141, full), header(NV_TAG_ITEM, 550, 1025), bytes(1025, 1)}),
          kd::geometry{16 * 0x4000, 0x4000, 512});
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(kd::log_text(), std::string("the nv 550 len 1025 is too long\n") + END);
    EXPECT_EQ(modem::journal(), JOURNAL_START);
}

struct early_failure {
    const char *name;
    // Runs on the empty machine the fixture sets up, before the restore, and adds just as much of
    // the partition as the row needs.
    void (*arrange)();
    const char *message;
};

class restore_cannot_start : public restore, public ::testing::WithParamInterface<early_failure> {};

TEST_P(restore_cannot_start, LogsOnceAndWritesNothing) {
    GetParam().arrange();
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(kd::log_text(), std::string(GetParam().message) + END);
    // The modem connection was opened before the partition was looked at, so its two lines are
    // there and nothing else.
    EXPECT_EQ(modem::journal(), JOURNAL_START);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, restore_cannot_start,
    ::testing::Values(early_failure{"NoPartitions", [] {}, "scan partition failed\n"},
                      early_failure{"NoFota", [] { kd::add_mtd(0, "firmware"); },
                                    "can not find partition 'fota'\n"},
                      early_failure{"NoGeometry",
                                    [] {
                                        kd::add_mtd(0, "fota");
                                        kd::fault_memgetinfo(0);
                                    },
                                    "can not get partition info\n"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(restore, AllocationFailuresEndTheRestoreCleanly) {
    // Fails each allocation of the run in turn, up to the first run that
    // gets through; the record buffer's failure is the message without a
    // line end, the reader's own ones make it unopenable.
    std::set<std::string> messages;
    bool completed = false;
    for (int nth = 1; nth < 40 && !completed; ++nth) {
        SCOPED_TRACE(nth);
        // Each round needs a fresh machine, log and modem, because the fixture's SetUp runs once
        // for the whole loop.
        kd::reset();
        kd::provide_dir("/2ndfile/");
        ASSERT_EQ(modem::cli({"clear"}), 0);
        store(cat({item(550, V3), bytes{NV_TAG_END}}));
        ASSERT_EQ(init_qmi(), 0);
        // Armed after init_qmi, so the count starts with the restore's own allocations, and
        // disarmed right after it, so the checks below can allocate.
        kd::fail_alloc(nth);
        const int result = restore_nvinfo();
        kd::fail_alloc(0);
        EXPECT_EQ(kd::open_descriptors(), 0u);
        std::string log = kd::log_text();
        qmi_client_release(dms_user_handle);
        qmi_release(qmi_handle);
        // A result of 0 means that nth lies beyond the last allocation of the run: every earlier
        // one has failed once by then, and the loop can end.
        if (result == 0) {
            completed = true;
            continue;
        }
        ASSERT_EQ(result, -1);
        ASSERT_GE(log.size(), strlen(END));
        // The closing line has to be there even when memory ran out; what is left after cutting it
        // off is the reason for the failure.
        ASSERT_EQ(log.substr(log.size() - strlen(END)), END);
        messages.insert(log.substr(0, log.size() - strlen(END)));
    }
    // Without this, a restore with 39 or more allocations would leave the loop at its bound with
    // some of them untried.
    EXPECT_TRUE(completed);
    EXPECT_EQ(messages.count("can not malloc space"), 1u);
    EXPECT_EQ(messages.count("open mtd partition failed\n"), 1u);
    for (const std::string &m : messages)
        EXPECT_TRUE(m == "can not malloc space" || m == "open mtd partition failed\n" ||
                    m == "scan partition failed\n")
            << m;
}

// ---- the checked stream --------------------------------------------------------

// "fota" of four 2 KiB blocks, W = 512: a stream as the backup writes it, of
// 18 items of 300 bytes (307 bytes a record), over its first three blocks.
constexpr uint32_t BLOCK = 2048;
constexpr kd::geometry FOUR_BLOCKS{4 * BLOCK, BLOCK, 512};
// The records all have this size, so the offset of the nth tag can be computed and damage can be
// aimed at a tag or between tags.
constexpr size_t RECORD = NV_RECORD_HEADER_SIZE + 300;

// The seed changes the values but not ids or lengths, so two backups have their tags at the same
// offsets. With the marker and the end record, 18 * 307 + 7 + 1 = 5534 bytes precede the trailer.
bytes backup_of(unsigned seed) {
    bytes records;
    for (uint16_t i = 0; i < 18; ++i)
        records =
            cat({records, item(static_cast<uint16_t>(1000 + i), modem::pattern(300, seed + i))});
    return checked({records});
}

const bytes BACKUP = backup_of(1);

// The offset of the first record that starts at or after offset.
size_t record_from(size_t offset) {
    // Records start at 7 + 307 * k, behind the marker. For offset 2048 it is (2041 + 306) / 307 =
    // 7, so 7 * 307 + 7 = 2156; the record before starts at 1849 and runs across the block border.
    // For offset 0 the unsigned subtraction wraps and the addition brings it back, giving 7.
    return NV_RECORD_HEADER_SIZE + (offset - NV_RECORD_HEADER_SIZE + RECORD - 1) / RECORD * RECORD;
}

// BACKUP with bytes [from, to) replaced by fill, or by those of another.
bytes patched(size_t from, size_t to, unsigned char fill) {
    bytes out = BACKUP;
    std::fill(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(to), fill);
    return out;
}

bytes block_1_of(const bytes &older) {
    bytes out = BACKUP;
    // Takes bytes 2048 to 4095 from the other stream, as if one block had kept its older content.
    // Tags and lengths still line up, so a walk over the records finds nothing wrong and only the
    // checksum can tell.
    std::copy_n(older.begin() + BLOCK, BLOCK, out.begin() + BLOCK);
    return out;
}

std::string hex8(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

// The stream on the good blocks of "fota" in order, as the writer leaves it.
void place(const bytes &stream, unsigned bad = 0, kd::geometry g = FOUR_BLOCKS) {
    // Bit b of bad marks block b, which is skipped without using up any of the stream. With 0b10
    // the stream's second block goes to block 2 and its third to block 3, so the four blocks still
    // hold it all.
    kd::add_mtd(0, "firmware");
    kd::add_mtd(1, "fota", g);
    size_t at = 0;
    for (uint32_t b = 0; b < g.size / g.erase_size && at < stream.size(); ++b) {
        if ((bad >> b) & 1) {
            kd::mark_bad(1, b);
            continue;
        }
        // The last piece may be shorter than a block; what follows it stays erased.
        const size_t n = std::min<size_t>(g.erase_size, stream.size() - at);
        kd::program(1, b * g.erase_size, stream.data() + at, n);
        at += n;
    }
}

struct damage_case {
    const char *name;
    std::function<void()> arrange;
    // Without the closing line, which the test adds itself.
    std::string line; // why the restore refused the stream
};

class restore_damaged : public restore, public ::testing::WithParamInterface<damage_case> {};

TEST_P(restore_damaged, WritesNothingAndShowsTheFailure) {
    GetParam().arrange();
    kd::add_device("/dev/oled", sizeof(lcd_draw_args));

    EXPECT_EQ(upgrader_restore(), 0);

    EXPECT_EQ(kd::log_text(), GetParam().line + END + "Qmi client release successful \n");
    EXPECT_EQ(modem::journal(), JOURNAL_START + std::string("release\n"));
    ASSERT_EQ(kd::device_ioctls("/dev/oled").size(), 1u);
    lcd_draw_args args{};
    memcpy(&args, kd::device_ioctls("/dev/oled")[0].arg.data(), sizeof args);
    EXPECT_TRUE(lcd_frame_shows(args, gImage_failed));
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

const std::string UNREADABLE = "nv backup damaged: a block of it cannot be read\n";

// A stream cut after ten records: the rest of its block erased (the backup
// was killed) or zeros (the writer's close after a failed write).
bytes cut_off(unsigned char rest) {
    // Ten whole records end at 7 + 10 * 307 = 3077, inside block 1, where the next tag would be.
    // Filled with 0xFF this reads as unknown tag 255, filled with 0 as an end record with no
    // trailer behind it.
    bytes out(BACKUP.begin(), BACKUP.begin() + static_cast<long>(record_from(0) + 10 * RECORD));
    out.resize(2 * BLOCK, rest);
    return out;
}

// Three records filling one block exactly up to the end record: no room is
// left for the trailer.
bytes without_room_for_the_trailer() {
    // (2048 - 7 - 1) / 3 - 7 = 673 bytes a value. The marker's 7, three records of 680 and the end
    // record's 1 make exactly 2048.
    const bytes value = modem::pattern((BLOCK - NV_RECORD_HEADER_SIZE - 1) / 3 - 7, 4);
    bytes stream = cat(
        {nv_stream::marker(), item(1, value), item(2, value), item(3, value), bytes{NV_TAG_END}});
    return stream;
}

// Damage has to be caught at different depths. Read errors stop the restore before the records are
// judged. An erased block 1 is noticed only at byte 2156, the first tag inside it, since the
// record before it merely gets wrong value bytes. A block of an older backup passes the walk and
// fails the checksum.
INSTANTIATE_TEST_SUITE_P(
    Streams, restore_damaged,
    ::testing::Values(
        damage_case{"ReadErrorInBlock1",
                    [] {
                        place(BACKUP);
                        kd::fault_read(1, 1);
                    },
                    UNREADABLE},
        damage_case{"EccFailureInBlock1",
                    [] {
                        place(BACKUP);
                        kd::fault_ecc_failed(1, 1);
                    },
                    UNREADABLE},
        damage_case{"EccFailureInTheTrailersBlock",
                    [] {
                        place(BACKUP);
                        // The records in front of this block are whole and readable, which must
                        // not be enough: block 2 holds the last records and the trailer.
                        kd::fault_ecc_failed(1, 2);
                    },
                    UNREADABLE},
        damage_case{"BadBlockQueryFails",
                    [] {
                        place(BACKUP);
                        // When it cannot be learned whether a block is bad, the place of the
                        // stream's later blocks is not known either, so this counts as unreadable.
                        kd::fault_badblock_query(1, EIO);
                    },
                    UNREADABLE},
        damage_case{"Block1Erased", [] { place(patched(BLOCK, 2 * BLOCK, 0xFF)); },
                    "nv backup damaged: unknown tag 255 at byte " +
                        std::to_string(record_from(BLOCK)) + "\n"},
        damage_case{"Block1OfAnOlderBackup", [] { place(block_1_of(backup_of(7))); },
                    "nv backup damaged: checksum " +
                        hex8(crc32(0, block_1_of(backup_of(7)).data(), BACKUP.size() - 12)) +
                        ", the trailer says " + hex8(crc32(0, BACKUP.data(), BACKUP.size() - 12)) +
                        "\n"},
        damage_case{"BrokenOffErased", [] { place(cut_off(0xFF)); },
                    "nv backup damaged: unknown tag 255 at byte " +
                        std::to_string(record_from(0) + 10 * RECORD) + "\n"},
        damage_case{"BrokenOffAndPadded", [] { place(cut_off(0)); },
                    "nv backup damaged: no trailer after the end record at byte " +
                        std::to_string(record_from(0) + 10 * RECORD) + "\n"},
        damage_case{"StrayZeroForATag",
                    [] {
                        // The fourth record's tag, at 7 + 3 * 307 = 928, becomes an end record. In
                        // a stream with a marker this must not pass as a short but good backup,
                        // and the absent trailer is what gives it away.
                        const size_t at = record_from(0) + 3 * RECORD;
                        place(patched(at, at + 1, NV_TAG_END));
                    },
                    "nv backup damaged: no trailer after the end record at byte " +
                        std::to_string(record_from(0) + 3 * RECORD) + "\n"},
        damage_case{"UnknownTag",
                    [] {
                        const size_t at = record_from(0) + 3 * RECORD;
                        place(patched(at, at + 1, 3));
                    },
                    "nv backup damaged: unknown tag 3 at byte " +
                        std::to_string(record_from(0) + 3 * RECORD) + "\n"},
        damage_case{"RecordTooLong",
                    [] {
                        // The marker, end record and trailer are all in order here, so the only
                        // thing wrong is the length, one byte over the 1024 allowed.
                        place(checked({item(550, V3), item(1000, modem::pattern(1025, 1))}));
                    },
                    "the nv 1000 len 1025 is too long\n"},
        damage_case{"TrailerLengthWrong",
                    [] {
                        bytes stream = BACKUP;
                        // Flips the lowest bit of the length kept in the trailer: 5534 becomes
                        // 5535. The records themselves are untouched.
                        stream[stream.size() - 8] ^= 1;
                        place(stream);
                    },
                    "nv backup damaged: " + std::to_string(BACKUP.size() - 12) +
                        " bytes up to the end record, the trailer says " +
                        std::to_string((BACKUP.size() - 12) ^ 1) + "\n"},
        damage_case{"TrailerCutOffByThePartitionsEnd",
                    [] {
                        // The partition is a single block, so reading the trailer after the end
                        // record runs into the end of "fota".
                        place(without_room_for_the_trailer(), 0, kd::geometry{BLOCK, BLOCK, 512});
                    },
                    "read fota failed\n"}),
    [](const auto &test) { return std::string(test.param.name); });

// The log and writes of a full restore of BACKUP: the marker is not an item.
std::string restored_log() {
    std::string log;
    for (unsigned i = 0; i < 18; ++i)
        log += set_log(1000 + i, 300) + "id:" + std::to_string(1000 + i) + "\n";
    return log;
}

std::string restored_journal() {
    std::string journal = JOURNAL_START;
    for (unsigned i = 0; i < 18; ++i)
        journal += set_line(1000 + i, 300);
    return journal;
}

TEST_F(restore, CheckedStreamRestoresInFullAlsoOverABlockMarkedBad) {
    // First without a bad block, then with block 1 marked bad; log and journal have to be the same
    // for both.
    for (unsigned bad : {0u, 0b10u}) {
        SCOPED_TRACE(bad);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        ASSERT_EQ(modem::cli({"clear"}), 0);
        qmi_handle = -1;
        dms_user_handle = nullptr;
        place(BACKUP, bad);
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(kd::log_text(), restored_log() + END);
        EXPECT_EQ(modem::journal(), restored_journal());
        // The last item, id 1000 + 17 with seed 1 + 17 = 18, lies in the stream's third block, so
        // it is right only if the blocks after the bad one were read in their proper order.
        EXPECT_EQ(modem::out({"get", "1017"}), modem::hex(modem::pattern(300, 18)) + "\n");
    }
}

TEST_F(restore, OldStreamWithoutTrailerRestoresAsBefore) {
    // The records of BACKUP without marker and trailer, as an older device
    // wrote them: the zeros after the end record are never read.
    bytes old(BACKUP.begin() + NV_RECORD_HEADER_SIZE, BACKUP.end() - NV_TRAILER_SIZE);
    old.resize(3 * BLOCK, 0);
    place(old);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(kd::log_text(), restored_log() + END);
    EXPECT_EQ(modem::journal(), restored_journal());
}

TEST_F(restore, OldStreamOverAnUnreadableBlockWritesNothing) {
    bytes old(BACKUP.begin() + NV_RECORD_HEADER_SIZE, BACKUP.end() - NV_TRAILER_SIZE);
    place(old);
    // An old stream has no checksum to show wrong bytes, but an unreadable block inside it is
    // refused just the same.
    kd::fault_ecc_failed(1, 1);
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(kd::log_text(), UNREADABLE + END);
    EXPECT_EQ(modem::journal(), JOURNAL_START);
}

// ---- the "restore" command --------------------------------------------------

const char *const SHELL_COMMANDS[] = {"cfg init", "touch /set dm_usb_debug_mode ", "cfg clear"};

lcd_draw_args drawn(size_t call = 0) {
    lcd_draw_args args{};
    const std::vector<kd::ioctl_call> &calls = kd::device_ioctls("/dev/oled");
    // When there was no such call the record stays zero, so a comparison with a picture's address
    // fails instead of reading past the list.
    if (calls.size() > call)
        memcpy(&args, calls[call].arg.data(), sizeof args);
    return args;
}

TEST_F(restore, CommandShowsTheOutcomeRunsTheDeviceCommandsAndEndsWithZero) {
    struct case_ {
        const char *name;
        bytes stream;
        const lcd_text_picture *picture;
        std::string log;
        std::string journal;
    };
    const case_ cases[] = {
        {"Restored", cat({item(550, V3), bytes{NV_TAG_END}}), &gImage_100,
         set_log(550, 3) + "id:550\n", set_line(550, 3)},
        {"Failed", cat({item(550, V3), bytes{7}}), &gImage_failed,
         "nv backup damaged: unknown tag 7 at byte 10\n", ""},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        ASSERT_EQ(modem::cli({"clear"}), 0);
        qmi_handle = -1;
        dms_user_handle = nullptr;
        store(c.stream);
        kd::add_device("/dev/oled", sizeof(lcd_draw_args));

        EXPECT_EQ(upgrader_restore(), 0);

        EXPECT_EQ(kd::log_text(), c.log + END + "Qmi client release successful \n");
        EXPECT_EQ(modem::journal(), JOURNAL_START + c.journal + "release\n");
        ASSERT_EQ(kd::device_ioctls("/dev/oled").size(), 1u);
        EXPECT_TRUE(lcd_frame_shows(drawn(), *c.picture));
        EXPECT_EQ(kd::system_calls(),
                  std::vector<std::string>(std::begin(SHELL_COMMANDS), std::end(SHELL_COMMANDS)));
    }
}

TEST_F(restore, CommandWithoutModemOrDisplayStillRunsTheDeviceCommands) {
    modem::load("fault no-modem\n");
    store(cat({item(550, V3), bytes{NV_TAG_END}}));
    // Neither the failed connection nor the display that never appears ends the command early, and
    // its result is still 0.
    EXPECT_EQ(upgrader_restore(), 0);
    // The stream is read and checked, nothing is sent over a connection that
    // is not open; the display is waited for.
    EXPECT_EQ(kd::log_text(), std::string("qmi message library not initialized.") +
                                  "nv restore failed: the modem connection is not open\n" + END +
                                  "Release not successful \n");
    // Ten seconds for the failed tests of the waiting loop and the one extra second before the
    // last test.
    EXPECT_EQ(kd::sleeps().size(), 11u);
    EXPECT_EQ(kd::system_calls(),
              std::vector<std::string>(std::begin(SHELL_COMMANDS), std::end(SHELL_COMMANDS)));
}

} // namespace

namespace {

// The picture tells whether the modem took the stream: some refusals are
// counted and leave it a success; every item refused, a write without
// answer or a connection that is not open fail it.
TEST_F(restore, CommandPictureFollowsTheModemsAnswers) {
    struct case_ {
        const char *name;
        std::string faults;
        const lcd_text_picture *picture;
        std::string log;
        std::string journal;
    };
    const case_ cases[] = {
        {"OneItemRefused", "fault 550 refuse\n", &gImage_100,
         set_log(550, 3, sent::refused) + set_log(141, 3) + "id:141\n" +
             "1 of 2 items not restored\n" + END + "Qmi client release successful \n",
         JOURNAL_START + set_line(550, 3, "refused") + set_line(141, 3) + "release\n"},
        {"EveryItemRefused", "fault all refuse\n", &gImage_failed,
         set_log(550, 3, sent::refused) + set_log(141, 3, sent::refused) +
             "2 of 2 items not restored\nnv restore failed: no item restored\n" + END +
             "Qmi client release successful \n",
         JOURNAL_START + set_line(550, 3, "refused") + set_line(141, 3, "refused") + "release\n"},
        {"ConnectionRefused", "fault refuse-connect\n", &gImage_failed,
         "Error: connection not Initialized...Error Code:" + std::to_string(QMI_ERR_REFUSED) +
             "\n" + "nv restore failed: the modem connection is not open\n" + END +
             "Release not successful \n",
         ""},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        ASSERT_EQ(modem::cli({"clear"}), 0);
        modem::load(c.faults);
        qmi_handle = -1;
        dms_user_handle = nullptr;
        store(cat({item(550, V3), item(141, V3), bytes{NV_TAG_END}}));
        kd::add_device("/dev/oled", sizeof(lcd_draw_args));

        EXPECT_EQ(upgrader_restore(), 0);

        EXPECT_EQ(kd::log_text(), c.log);
        if (c.journal.empty()) // nothing sent
            EXPECT_EQ(modem::journal().find("set "), std::string::npos) << modem::journal();
        else
            EXPECT_EQ(modem::journal(), c.journal);
        ASSERT_EQ(kd::device_ioctls("/dev/oled").size(), 1u);
        EXPECT_TRUE(lcd_frame_shows(drawn(), *c.picture));
    }
}

TEST_F(restore, CommandWhoseEveryWriteWentUnansweredShowsTheFailure) {
    // One item, so that the wait for its answer is the only one.
    modem::load("fault all silent\n");
    store(cat({item(550, V3), bytes{NV_TAG_END}}));
    kd::add_device("/dev/oled", sizeof(lcd_draw_args));

    EXPECT_EQ(upgrader_restore(), 0);

    const std::string log = kd::log_text();
    const std::string tail =
        "qmi_put_nv result -1\nnv restore failed: 1 of 1 items got no answer\n" + std::string(END) +
        "Qmi client release successful \n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    ASSERT_EQ(kd::device_ioctls("/dev/oled").size(), 1u);
    EXPECT_TRUE(lcd_frame_shows(drawn(), gImage_failed));
}

TEST_F(restore, RequestsWithoutAnswerFailTheRestore) {
    // The modem goes away after the connection was opened: every write
    // fails in transport, and the restore goes on to the end.
    store(cat({item(550, V3), item(24972, modem::pattern(4, 2)), bytes{NV_TAG_END}}));
    // The order matters: with the server gone before the connection was opened, the restore would
    // stop at its check for an open connection and send nothing.
    ASSERT_EQ(init_qmi(), 0);
    modem::stop();
    const int result = restore_nvinfo();
    // Back up before the checks, for the tests that follow.
    modem::start();
    EXPECT_EQ(result, -1);
    const std::string log = kd::log_text();
    EXPECT_NE(log.find("qmi_set_nv 550 len 3\n"), std::string::npos);
    // The long item of 4 bytes is tried with its first half of 2. It counts as one item without an
    // answer, which together with 550 makes the 2 of 2 below.
    EXPECT_NE(log.find("qmi_set_nv 24972 len 2\n"), std::string::npos);
    // Compared from the final message on, so the transport error codes logged before it need not
    // be known. No answer at all makes the restore fail, unlike a refusal, which is only counted.
    EXPECT_EQ(log.substr(log.find("nv restore failed")),
              std::string("nv restore failed: 2 of 2 items got no answer\n") + END);
}

} // namespace
