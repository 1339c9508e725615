// The NV restore: the record stream of "fota" written back to the modem, and
// the "restore" command around it.
#include <cstring>

#include "modem.h"
#include "nv/backup.h"
#include "nv/lcd.h"
#include "nv/qmi_nv.h"
#include "nv/restore.h"
#include "qmi/qmi_client.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr const char *JOURNAL_START = "init ok\nconnect rmnet0 ok\n";
constexpr const char *END = "restore nv end\n";

bytes header(uint8_t tag, uint16_t id, uint32_t length) {
    bytes out(NV_RECORD_HEADER_SIZE);
    encode_nv_record(nv_record{tag, id, length}, out.data());
    return out;
}

bytes item(uint16_t id, const bytes &value) {
    bytes out = header(NV_TAG_ITEM, id, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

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

std::string stored(unsigned id) {
    return modem::out({"get", std::to_string(id)});
}

std::string value_text(const bytes &value) {
    return modem::hex(value) + "\n";
}

class restore : public nv_test {
  protected:
    // "fota" as /dev/mtd1 behind another partition, holding the stream.
    void store(const bytes &stream, kd::geometry g = {}) {
        kd::add_mtd(0, "firmware");
        kd::add_mtd(1, "fota", g);
        kd::program(1, 0, stream.data(), stream.size());
    }

    int run() {
        EXPECT_EQ(init_qmi(), 0);
        return restore_nvinfo();
    }
};

TEST_F(restore, EveryKindOfRecordInStreamOrder) {
    const bytes v550 = modem::pattern(3, 1), again = modem::pattern(3, 2);
    const bytes odd = modem::pattern(21, 3);   // a long item: 10 and 11 bytes
    const bytes big = modem::pattern(3000, 4); // within 2 x W, over what QMI takes
    const bytes after = modem::pattern(5, 5);  // never read: behind the end tag
    store(
        cat({item(550, v550), header(NV_TAG_NO_VALUE, 4174, 99), item(24972, odd), item(5479, big),
             item(141, {}), item(550, again), bytes{NV_TAG_END}, item(20848, after)}));

    EXPECT_EQ(run(), 0);

    EXPECT_EQ(kd::log_text(),
              set_log(550, 3) + "id:550\n" + "id 4174 len 99\n" + "begin set 24972 long nv\n" +
                  set_log(24972, 10) + "begin set 24972 long nv\n" + set_log(54972, 11) +
                  "begin set 24972 long nv ok\n" + set_log(5479, 3000, sent::not_sent) +
                  set_log(141, 0) + "id:141\n" + set_log(550, 3) + "id:550\n" + END);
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
    bytes stream; // empty: the partition is left erased
    std::string faults;
    int result;
    std::string log;
    std::string journal; // after the connection lines
};

class restore_stream : public restore, public ::testing::WithParamInterface<stream_case> {};

TEST_P(restore_stream, ResultLogAndWrites) {
    const stream_case &c = GetParam();
    modem::load(c.faults);
    store(c.stream);
    EXPECT_EQ(run(), c.result);
    EXPECT_EQ(kd::log_text(), c.log + END);
    EXPECT_EQ(modem::journal(), JOURNAL_START + c.journal);
}

const bytes V3 = modem::pattern(3, 9);
const bytes FULL = modem::pattern(4096, 10); // 2 x W with 2 KiB pages

INSTANTIATE_TEST_SUITE_P(
    Streams, restore_stream,
    ::testing::Values(
        stream_case{"EndTagOnly", {NV_TAG_END}, "", 0, "", ""},
        stream_case{"Erased", {}, "", -1, "", ""},
        stream_case{"UnknownTagEndsWithoutMessage",
                    cat({item(550, V3), bytes{3}, item(141, V3), bytes{NV_TAG_END}}), "", -1,
                    set_log(550, 3) + "id:550\n", set_line(550, 3)},
        // Exactly 2 x W is read whole: the next record follows it.
        stream_case{"LongItemOfTwiceThePageSize",
                    cat({item(24973, FULL), item(550, V3), bytes{NV_TAG_END}}), "", 0,
                    "begin set 24972 long nv\n" + set_log(24973, 2048) +
                        "begin set 24972 long nv\n" + set_log(54973, 2048) +
                        "begin set 24972 long nv ok\n" + set_log(550, 3) + "id:550\n",
                    set_line(24973, 2048) + set_line(54973, 2048) + set_line(550, 3)},
        stream_case{"OrdinaryItemOfTwiceThePageSizeIsNotSent",
                    cat({item(5479, FULL), item(550, V3), bytes{NV_TAG_END}}), "", 0,
                    set_log(5479, 4096, sent::not_sent) + set_log(550, 3) + "id:550\n",
                    set_line(550, 3)},
        stream_case{"OneByteOverTwiceThePageSize",
                    cat({item(550, V3), header(NV_TAG_ITEM, 4174, 4097), bytes(4097, 0x5A),
                         bytes{NV_TAG_END}}),
                    "", -1, set_log(550, 3) + "id:550\n" + "the nv 4174 len 4097 is too long\n",
                    set_line(550, 3)},
        stream_case{"LengthOverTheSignedRangeIsTooLong",
                    cat({header(NV_TAG_ITEM, 65535, 0xFFFFFFFF), bytes{NV_TAG_END}}), "", -1,
                    "the nv 65535 len -1 is too long\n", ""},
        stream_case{
            "TagTwoIsFollowedByTheNextTag",
            cat({header(NV_TAG_NO_VALUE, 24972, 0x01020304), item(550, V3), bytes{NV_TAG_END}}), "",
            0, "id 24972 len 16909060\n" + set_log(550, 3) + "id:550\n", set_line(550, 3)},
        stream_case{"RefusedItemIsSkipped", cat({item(550, V3), item(141, V3), bytes{NV_TAG_END}}),
                    "fault 550 refuse\n", 0,
                    set_log(550, 3, sent::refused) + set_log(141, 3) + "id:141\n",
                    set_line(550, 3, "refused") + set_line(141, 3)},
        stream_case{"LongItemWhoseFirstWriteFailsLeavesItsCompanion",
                    cat({item(24974, modem::pattern(8, 1)), item(550, V3), bytes{NV_TAG_END}}),
                    "fault 24974 refuse\n", 0,
                    "begin set 24972 long nv\n" + set_log(24974, 4, sent::refused) +
                        set_log(550, 3) + "id:550\n",
                    set_line(24974, 4, "refused") + set_line(550, 3)},
        stream_case{"LongItemWhoseSecondWriteFails",
                    cat({item(24975, modem::pattern(9, 1)), bytes{NV_TAG_END}}),
                    "fault 54975 refuse\n", 0,
                    "begin set 24972 long nv\n" + set_log(24975, 4) + "begin set 24972 long nv\n" +
                        set_log(54975, 5, sent::refused),
                    set_line(24975, 4) + set_line(54975, 5, "refused")},
        // Parts of unequal length are split at the midpoint all the same.
        stream_case{"LongItemOfLengthOne", cat({item(24972, {0x42}), bytes{NV_TAG_END}}), "", 0,
                    "begin set 24972 long nv\n" + set_log(24972, 0) + "begin set 24972 long nv\n" +
                        set_log(54972, 1) + "begin set 24972 long nv ok\n",
                    set_line(24972, 0) + set_line(54972, 1)}),
    [](const auto &test) { return std::string(test.param.name); });

// A field cut off by the end of "fota": one block of 2 KiB (W = 512), filled
// by two items of id 141, then the first bytes of the record under test.
struct cut_case {
    const char *name;
    bytes record; // cut after `fits` bytes
    size_t fits;
};

class restore_cut : public restore, public ::testing::WithParamInterface<cut_case> {};

TEST_P(restore_cut, ReadFailureAfterTheRecordsBefore) {
    const cut_case &c = GetParam();
    const size_t block = 2048;
    const size_t fill = block - c.fits - 2 * NV_RECORD_HEADER_SIZE;
    const bytes first = modem::pattern(1024, 1), second = modem::pattern(fill - 1024, 2);
    bytes stream = cat({item(141, first), item(141, second), c.record});
    stream.resize(block);
    store(stream, kd::geometry{static_cast<uint32_t>(block), static_cast<uint32_t>(block), 512});

    EXPECT_EQ(run(), -1);

    EXPECT_EQ(kd::log_text(), set_log(141, 1024) + "id:141\n" + set_log(141, second.size()) +
                                  "id:141\nread fota failed\n" + END);
    EXPECT_EQ(modem::journal(), JOURNAL_START + set_line(141, 1024) + set_line(141, second.size()));
    EXPECT_EQ(stored(141), value_text(second));
}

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
    store(cat({item(141, full), header(NV_TAG_ITEM, 550, 1025), bytes(1025, 1)}),
          kd::geometry{16 * 0x4000, 0x4000, 512});
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(kd::log_text(),
              set_log(141, 1024) + "id:141\nthe nv 550 len 1025 is too long\n" + END);
    EXPECT_EQ(stored(141), value_text(full));
}

struct early_failure {
    const char *name;
    void (*arrange)();
    const char *message;
};

class restore_cannot_start : public restore, public ::testing::WithParamInterface<early_failure> {};

TEST_P(restore_cannot_start, LogsOnceAndWritesNothing) {
    GetParam().arrange();
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(kd::log_text(), std::string(GetParam().message) + END);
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
        kd::reset();
        kd::provide_dir("/2ndfile/");
        ASSERT_EQ(modem::cli({"clear"}), 0);
        store(cat({item(550, V3), bytes{NV_TAG_END}}));
        kd::fail_alloc(nth);
        const int result = restore_nvinfo();
        kd::fail_alloc(0);
        EXPECT_EQ(kd::open_descriptors(), 0u);
        std::string log = kd::log_text();
        if (result == 0) {
            completed = true;
            continue;
        }
        ASSERT_EQ(result, -1);
        ASSERT_GE(log.size(), strlen(END));
        ASSERT_EQ(log.substr(log.size() - strlen(END)), END);
        messages.insert(log.substr(0, log.size() - strlen(END)));
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(messages.count("can not malloc space"), 1u);
    EXPECT_EQ(messages.count("open mtd partition failed\n"), 1u);
    for (const std::string &m : messages)
        EXPECT_TRUE(m == "can not malloc space" || m == "open mtd partition failed\n" ||
                    m == "scan partition failed\n")
            << m;
}

// ---- the "restore" command --------------------------------------------------

const char *const SHELL_COMMANDS[] = {"cfg init", "touch /set dm_usb_debug_mode ", "cfg clear"};

lcd_draw_args drawn(size_t call = 0) {
    lcd_draw_args args{};
    const std::vector<kd::ioctl_call> &calls = kd::device_ioctls("/dev/oled");
    if (calls.size() > call)
        memcpy(&args, calls[call].arg.data(), sizeof args);
    return args;
}

TEST_F(restore, CommandShowsTheOutcomeRunsTheDeviceCommandsAndEndsWithZero) {
    struct case_ {
        const char *name;
        bytes stream;
        const lcd_picture *picture;
        std::string log;
    };
    const case_ cases[] = {
        {"Restored", cat({item(550, V3), bytes{NV_TAG_END}}), &gImage_100,
         set_log(550, 3) + "id:550\n"},
        {"Failed", cat({item(550, V3), bytes{7}}), &gImage_failed, set_log(550, 3) + "id:550\n"},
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
        EXPECT_EQ(modem::journal(), JOURNAL_START + set_line(550, 3) + "release\n");
        ASSERT_EQ(kd::device_ioctls("/dev/oled").size(), 1u);
        EXPECT_EQ(drawn().pixels, reinterpret_cast<uintptr_t>(c.picture->pixels));
        EXPECT_EQ(kd::system_calls(),
                  std::vector<std::string>(std::begin(SHELL_COMMANDS), std::end(SHELL_COMMANDS)));
    }
}

TEST_F(restore, CommandWithoutModemOrDisplayStillRunsTheDeviceCommands) {
    modem::load("fault no-modem\n");
    store(cat({item(550, V3), bytes{NV_TAG_END}}));
    EXPECT_EQ(upgrader_restore(), 0);
    // The restore reads the stream all the same; the display is waited for.
    EXPECT_EQ(kd::log_text(),
              "qmi message library not initialized." + set_log(550, 3, sent::not_sent) +
                  "qmi_client_send_msg_sync rc " + std::to_string(QMI_ERR_INVALID_HANDLE) +
                  " result 0 errno 0\nqmi_put_nv result -1\n" + END + "Release not successful \n");
    EXPECT_EQ(kd::sleeps().size(), 11u);
    EXPECT_EQ(kd::system_calls(),
              std::vector<std::string>(std::begin(SHELL_COMMANDS), std::end(SHELL_COMMANDS)));
}

} // namespace
