// Flashing an image from standard input over the simulated machine: the
// upgrade log byte for byte, the flash contents of "firmware", "fota" and
// "scrub", the progress item and the notifier command lines, the exit status.
//
// The modem is absent here (the QMI stand-in finds no emulator), so the NV
// backup reads no item and writes the single end byte; the log lines that the
// QMI connection and the backup write are taken from a reference run of those
// operations on the same machine, so that these tests pin down what the
// flashing itself logs and in which order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "cookie/cookie.h"
#include "flash/mtdutils.h"
#include "frontend/flashing.h"
#include "image/image.h"
#include "image/verify.h"
#include "kdouble/kdouble.h"
#include "nv/backup.h"
#include "nv/qmi_nv.h"
#include "nv/record.h"
#include "signing.h"
#include "stored_floor_double.h"

int upgrader_main(int argc, char **argv);

namespace {

constexpr int FIRMWARE = 0, FOTA = 1, SCRUB = 2;
constexpr uint32_t PAGE = 0x800;
constexpr uint32_t BLOCK = 0x4000; // eight pages
constexpr const char *PROGRESS_ITEM = "/tmp/nv/tmp_upload_upgrade_file_progress";

kd::geometry small_geometry(uint32_t blocks) {
    kd::geometry g;
    g.size = blocks * BLOCK;
    g.erase_size = BLOCK;
    g.write_size = PAGE;
    return g;
}

struct layout {
    bool firmware = true, fota = true, scrub = true, log_dir = true;
    uint32_t firmware_blocks = 8;
};

void build_machine(const layout &l) {
    if (l.log_dir)
        kd::provide_dir("/2ndfile/");
    kd::provide_dir("/tmp/nv/");
    if (l.firmware)
        kd::add_mtd(FIRMWARE, "firmware", small_geometry(l.firmware_blocks));
    if (l.fota)
        kd::add_mtd(FOTA, "fota", small_geometry(4));
    if (l.scrub)
        kd::add_mtd(SCRUB, "scrub", small_geometry(4));
}

// What the log gains while fn runs.
template <class F> std::string logged_by(F fn) {
    size_t mark = kd::log_text().size();
    fn();
    return kd::log_text().substr(mark);
}

// The lines that the QMI connection and the backup of an empty modem add.
struct reference_texts {
    std::string open, backup, close;
};

const reference_texts &reference() {
    static reference_texts texts;
    static bool done = false;
    if (!done) {
        kd::reset();
        build_machine(layout{});
        texts.open = logged_by([] { init_qmi(); });
        texts.backup = logged_by([] { EXPECT_EQ(backup_nvinfo(), 0); });
        texts.close = logged_by([] { uninit_qmi(); });
        kd::reset();
        done = true;
    }
    return texts;
}

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// A header and body of total bytes; the body is a deterministic pattern.
std::string image(uint32_t total, uint32_t len, uint32_t crc = 0x1234abcd,
                  uint32_t mask = 0x12345678) {
    std::string bytes = le32(mask) + le32(crc) + le32(len);
    uint32_t x = 0x9e3779b9u ^ total;
    while (bytes.size() < total) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes.push_back(static_cast<char>(x));
    }
    bytes.resize(total);
    return bytes;
}

std::string hexed(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%x", v);
    return text;
}

std::string header_line(uint32_t len, uint32_t crc = 0x1234abcd, uint32_t mask = 0x12345678) {
    return "mask:" + hexed(mask) + ", crc:" + hexed(crc) + ", len:" + std::to_string(int32_t(len)) +
           "\n";
}

// The header line of an image whose mask passed, and the look at the cookie
// that follows it before "firmware" is touched.
const std::string COOKIE_READ = "Read FOTA cookie.\nRead FOTA cookie done.\n";
std::string accepted(uint32_t len, uint32_t crc = 0x1234abcd) {
    return header_line(len, crc) + COOKIE_READ;
}

std::string printable(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += "\\n\n";
        else
            out += c;
    }
    return out;
}

// Compares two logs, showing where they part instead of two huge texts.
void expect_log(const std::string &got, const std::string &want) {
    if (got == want)
        return;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    size_t from = at > 200 ? at - 200 : 0;
    ADD_FAILURE() << "logs part at byte " << at << " (got " << got.size() << ", want "
                  << want.size() << " bytes)\n--- got:\n"
                  << printable(got.substr(from, 500)) << "\n--- want:\n"
                  << printable(want.substr(from, 500));
}

std::vector<std::string> notified(const std::vector<int> &percentages) {
    std::vector<std::string> lines;
    for (int p : percentages)
        lines.push_back("notifier progress " + std::to_string(p));
    return lines;
}

std::string progress_item(int percent) {
    std::string value = std::to_string(percent);
    value.push_back('\0');
    return value;
}

// The bytes of a device from offset, count bytes.
std::string flash_bytes(int index, uint32_t offset, uint32_t count) {
    const std::vector<uint8_t> &f = kd::flash(index);
    return std::string(f.begin() + offset, f.begin() + offset + count);
}

// The device holds data from offset 0, zero bytes to the end of the erase
// block that data ends in, and erased blocks after it.
void expect_written(int index, const std::string &data) {
    const std::vector<uint8_t> &f = kd::flash(index);
    ASSERT_LE(data.size(), f.size());
    EXPECT_TRUE(flash_bytes(index, 0, uint32_t(data.size())) == data)
        << "device " << index << " does not hold the data";
    size_t end = (data.size() + BLOCK - 1) / BLOCK * BLOCK;
    if (data.empty())
        end = 0;
    for (size_t i = data.size(); i < f.size(); ++i) {
        uint8_t want = i < end ? 0x00 : 0xFF;
        if (f[i] != want) {
            ADD_FAILURE() << "device " << index << " byte " << i << " is " << int(f[i]) << ", want "
                          << int(want);
            return;
        }
    }
}

// The backup of a modem without items: the marker, the end tag, the trailer.
std::string empty_backup() {
    unsigned char stream[NV_RECORD_HEADER_SIZE + 1 + NV_TRAILER_SIZE];
    encode_nv_record(NV_MARKER, stream);
    stream[NV_RECORD_HEADER_SIZE] = NV_TAG_END;
    encode_nv_trailer(nv_trailer{NV_TRAILER_MAGIC, NV_RECORD_HEADER_SIZE + 1,
                                 crc32(0, stream, NV_RECORD_HEADER_SIZE + 1)},
                      stream + NV_RECORD_HEADER_SIZE + 1);
    return std::string(reinterpret_cast<char *>(stream), sizeof stream);
}

void expect_untouched(int index) {
    expect_written(index, "");
}

std::string cookie_block() {
    std::string block(BLOCK, '\0');
    block.replace(0, 4, "CSdd");
    return block;
}

const std::string COOKIE_SET = "Set FOTA cookie.\nSet FOTA cookie done.\n";

class Flashing : public kd::machine {
  protected:
    void SetUp() override {
        // No emulator behind the QMI stand-in: the modem is absent.
        setenv("QMI_MODEM_SOCKET", "/nonexistent/qmi-modem.sock", 1);
        texts = &reference();
        kd::machine::SetUp();
    }

    // Runs the flashing over the input; the log it wrote is in log.
    int flash(const std::vector<kd::chunk> &input) {
        kd::stdin_script(input);
        size_t mark = kd::log_text().size();
        int status = KD_RUN_TO_EXIT(flash_firmware());
        log = kd::log_text().substr(mark);
        return status;
    }

    // The log of a run that ended after the given lines of the flashing.
    std::string ended(const std::string &lines) const {
        return texts->open + lines + texts->close + "upgrader exit\n";
    }

    // The log of a run that got the image in and went on to the backup.
    std::string completed(const std::string &lines) const {
        return ended(lines + "read and write finish\n" + texts->backup + COOKIE_SET +
                     "flash firmware success\n");
    }

    const reference_texts *texts = nullptr;
    std::string log;
};

// ---- a whole upgrade --------------------------------------------------------

TEST_F(Flashing, ImageOfSeveralPagesIsStoredBackedUpAndHandedOver) {
    build_machine(layout{});
    // len 10000: the percentage is the body count divided by 100.
    std::string img = image(12 + 10000, 10000);
    size_t at = 0;
    std::vector<kd::chunk> input;
    for (size_t size : {2048u, 64u, 50u, 50u, 2048u, 2048u, 2048u, 1656u}) {
        input.push_back({img.substr(at, size)});
        at += size;
    }
    ASSERT_EQ(at, img.size());

    EXPECT_EQ(flash(input), 0);

    expect_log(log, completed(accepted(10000)));
    expect_written(FIRMWARE, img);
    expect_written(FOTA, empty_backup()); // no item read: no record
    expect_written(SCRUB, cookie_block());
    // body 2100 gives 21, 2150 again 21, then 22, 42, 62, 83, and 100 is not published
    EXPECT_EQ(kd::system_calls(), notified({0, 21, 22, 42, 62, 83}));
    EXPECT_EQ(kd::read_text(PROGRESS_ITEM), progress_item(83));
    EXPECT_EQ(kd::stdin_left(), 0u);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Flashing, MainRunsTheFlashingWithoutOneArgument) {
    struct case_ {
        std::vector<std::string> words;
    };
    for (const case_ &c : {case_{{"upgrader"}}, case_{{"upgrader", "get", "set"}}}) {
        SCOPED_TRACE(c.words.size());
        kd::reset();
        build_machine(layout{});
        std::string img = image(PAGE, PAGE - 12);
        kd::stdin_script({{img}});
        std::vector<std::string> words = c.words;
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int status = KD_RUN_TO_EXIT(upgrader_main(int(words.size()), argv.data()));
        EXPECT_EQ(status, 0);
        expect_log(kd::log_text(),
                   "Upgrader enter 201412121111\n" + completed(accepted(PAGE - 12)));
        expect_written(FIRMWARE, img);
    }
}

// ---- edge cases of a successful run -------------------------------------------

TEST_F(Flashing, OnePageImageEndsAtTheFirstFurtherRead) {
    // len up to the page's body, 0 included: no percentage beyond 0.
    for (uint32_t len : {PAGE - 12, 100u, 0u}) {
        SCOPED_TRACE(len);
        kd::reset();
        build_machine(layout{});
        std::string img = image(PAGE, len);
        EXPECT_EQ(flash({{img}}), 0);
        expect_log(log, completed(accepted(len)));
        expect_written(FIRMWARE, img);
        expect_written(SCRUB, cookie_block());
        EXPECT_EQ(kd::system_calls(), notified({0}));
        EXPECT_EQ(kd::read_text(PROGRESS_ITEM), progress_item(0));
    }
}

TEST_F(Flashing, ImageWithoutBodyLengthPublishesNothingBeyondZero) {
    // len 0 gives the percentage no divisor; the page and the room behind it
    // are still stored.
    build_machine(layout{});
    std::string img = image(PAGE + 184 + 12, 0);
    EXPECT_EQ(flash({{img}}), 0);
    expect_log(log, completed(accepted(0)));
    expect_written(FIRMWARE, img);
    EXPECT_EQ(kd::system_calls(), notified({0}));
}

TEST_F(Flashing, ChecksumIsOnlyLogged) {
    for (uint32_t crc : {0u, 0xffffffffu, 0xdeadbeefu}) {
        SCOPED_TRACE(crc);
        kd::reset();
        build_machine(layout{});
        std::string img = image(3 * PAGE, 3 * PAGE - 12, crc);
        EXPECT_EQ(flash({{img}}), 0);
        expect_log(log, completed(accepted(3 * PAGE - 12, crc)));
        expect_written(FIRMWARE, img);
    }
}

// Behind its len bytes an image may carry a signature block (184 bytes, 188
// in version 2, the bound) and one page more (2048 here); input past that fails the flashing at the
// read that brings it, which is neither written nor published, and nothing more is read.
// Percentages stop below 100 at len.
TEST_F(Flashing, BytesPastLenAreBoundedAndNoProgress) {
    struct case_ {
        const char *name;
        uint32_t len, total; // the header's len; the bytes sent
        uint32_t written;    // stored in "firmware"; total when the run succeeds
        std::vector<int> published;
    };
    constexpr uint32_t ROOM = 188 + PAGE; // past 12 + len
    const case_ cases[] = {
        {"exactly len", 10000, 12 + 10000, 12 + 10000, {0, 40, 61, 81}},
        {"and a signature block", 10000, 12 + 10000 + 184, 12 + 10000 + 184, {0, 40, 61, 81}},
        {"and a version 2 block", 10000, 12 + 10000 + 188, 12 + 10000 + 188, {0, 40, 61, 81}},
        {"up to the bound", 10000, 12 + 10000 + ROOM, 12 + 10000 + ROOM, {0, 40, 61, 81}},
        // reads of a page: bodies 2036 to 10228, then 2009 bytes that cross
        {"one byte past the bound", 10000, 12 + 10000 + ROOM + 1, 5 * PAGE, {0, 40, 61, 81}},
        {"one page with 4 MiB behind it", PAGE - 12, PAGE + 4 * 1024 * 1024, 2 * PAGE, {0}},
        {"no len, up to the bound", 0, 12 + ROOM, 12 + ROOM, {0}},
        {"no len, one byte past", 0, 12 + ROOM + 1, PAGE, {0}},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        layout l;
        l.firmware_blocks = 16;
        build_machine(l);
        const std::string img = image(c.total, c.len);
        const bool whole = c.written == c.total;

        EXPECT_EQ(flash({{img}}), whole ? 0 : -1);

        if (whole) {
            expect_log(log, completed(accepted(c.len)));
            expect_written(SCRUB, cookie_block());
            EXPECT_EQ(kd::stdin_left(), 0u);
        } else {
            expect_log(log, ended(accepted(c.len) + "input goes on more than 2236 bytes past " +
                                  "firmware len " + std::to_string(c.len) + "\n"));
            expect_untouched(FOTA);
            expect_untouched(SCRUB);
            // Read: what was written and the one read that crossed.
            EXPECT_EQ(kd::stdin_left(),
                      c.total - c.written - std::min<uint32_t>(PAGE, c.total - c.written));
        }
        expect_written(FIRMWARE, img.substr(0, c.written));
        EXPECT_EQ(kd::system_calls(), notified(c.published));
        EXPECT_EQ(kd::read_text(PROGRESS_ITEM), progress_item(c.published.back()));
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(Flashing, ProgressStopsBelow100AtLenWhateverTheChunks) {
    // Chunks to body 10000 (100), 10050, 10100 and 10184: nothing past 81.
    build_machine(layout{});
    std::string img = image(12 + 10000 + 184, 10000);
    std::vector<kd::chunk> input = {{img.substr(0, 2048)},
                                    {img.substr(2048, 7964)},
                                    {img.substr(10012, 50)},
                                    {img.substr(10062, 50)},
                                    {img.substr(10112)}};
    // 7964 bytes arrive as reads of one page: bodies 4084, 6132, 8180, 10000
    EXPECT_EQ(flash(input), 0);
    expect_log(log, completed(accepted(10000)));
    expect_written(FIRMWARE, img);
    EXPECT_EQ(kd::system_calls(), notified({0, 40, 61, 81}));
    EXPECT_EQ(kd::read_text(PROGRESS_ITEM), progress_item(81));
}

TEST_F(Flashing, LenAbove2GiBIsAnUnsignedDivisor) {
    // As a signed divisor 0xfffffff0 would be -16 and give negative percentages.
    build_machine(layout{});
    std::string img = image(4 * PAGE, 0xfffffff0u);
    EXPECT_EQ(flash({{img}}), -1);
    expect_log(log, ended(accepted(0xfffffff0u) + "read and write finish\n" +
                          "read len 8180 shorter than firmware len -16\n"));
    EXPECT_EQ(kd::system_calls(), notified({0}));
    expect_written(FIRMWARE, img);
}

TEST_F(Flashing, LargeImagePublishesEveryPercentageOnceWithoutOverflow) {
    // More than 21474836 body bytes: a 32-bit product would turn negative.
    layout l;
    l.firmware_blocks = 22 * 1024 * 1024 / BLOCK;
    build_machine(l);
    const uint32_t len = 22000000;
    std::string img = image(12 + len, len);
    EXPECT_EQ(flash({{img}}), 0);
    expect_log(log, completed(accepted(len)));
    std::vector<int> all;
    for (int p = 0; p < 100; ++p)
        all.push_back(p);
    EXPECT_EQ(kd::system_calls(), notified(all));
    EXPECT_EQ(kd::read_text(PROGRESS_ITEM), progress_item(99));
    EXPECT_TRUE(flash_bytes(FIRMWARE, 0, uint32_t(img.size())) == img);
}

TEST_F(Flashing, MissingLogDirectoryChangesNothingButTheLog) {
    layout l;
    l.log_dir = false;
    build_machine(l);
    std::string img = image(2 * PAGE, 2 * PAGE - 12);
    EXPECT_EQ(flash({{img}}), 0);
    EXPECT_EQ(kd::log_text(), "");
    expect_written(FIRMWARE, img);
    expect_written(SCRUB, cookie_block());
}

// ---- failures before anything is written ------------------------------------

TEST_F(Flashing, FailuresBeforeTheHeaderLeaveFlashUntouched) {
    struct case_ {
        const char *what;
        layout machine;
        void (*arrange)();
        std::string lines;
    };
    layout none;
    none.firmware = none.fota = none.scrub = false;
    layout no_firmware;
    no_firmware.firmware = false;
    const case_ cases[] = {
        {"no partition table", none, [] {}, "scan partition failed\n"},
        {"empty partition table", none,
         [] { kd::set_file("/proc/mtd", "dev:    size   erasesize  name\n"); },
         "scan partition failed\n"},
        {"no firmware partition", no_firmware, [] {}, "can not find partition 'firmware'\n"},
        {"no geometry", layout{}, [] { kd::fault_memgetinfo(FIRMWARE); },
         "can not get partition info\n"},
        // the header would not fit in the first page
        {"page smaller than the header", no_firmware,
         [] {
             kd::add_mtd(FIRMWARE, "firmware", {8 * BLOCK, BLOCK, 8});
         },
         "can not get partition info\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        build_machine(c.machine);
        c.arrange();
        EXPECT_EQ(flash({{image(2 * PAGE, 2 * PAGE - 12)}}), -1);
        expect_log(log, ended(c.lines));
        if (c.machine.firmware)
            expect_untouched(FIRMWARE);
        if (c.machine.scrub)
            expect_untouched(SCRUB);
        EXPECT_EQ(kd::system_calls(), notified({0}));
        EXPECT_EQ(kd::read_text(PROGRESS_ITEM), progress_item(0));
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(Flashing, FirstReadMustBringAWholePage) {
    struct case_ {
        std::vector<kd::chunk> input;
        std::string line;
    };
    std::string img = image(2 * PAGE, 2 * PAGE - 12);
    const case_ cases[] = {
        // a slow pipe: the rest of the page would follow, but is not waited for
        {{{img.substr(0, 100)}, {img.substr(100)}}, "read header failed len 100 errno 0\n"},
        {{{img.substr(0, PAGE - 1)}}, "read header failed len 2047 errno 0\n"},
        {{}, "read header failed len 0 errno 0\n"},
        {{{"", EIO}}, "read header failed len -1 errno 5\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.line);
        kd::reset();
        build_machine(layout{});
        EXPECT_EQ(flash(c.input), -1);
        expect_log(log, ended(c.line));
        expect_untouched(FIRMWARE);
        expect_untouched(FOTA);
        EXPECT_EQ(kd::system_calls(), notified({0}));
    }
}

TEST_F(Flashing, WrongMaskIsLoggedAfterTheHeaderLine) {
    for (uint32_t mask : {0x12345679u, 0x87654321u, 0u}) {
        SCOPED_TRACE(mask);
        kd::reset();
        build_machine(layout{});
        EXPECT_EQ(flash({{image(2 * PAGE, 2 * PAGE - 12, 0xabc, mask)}}), -1);
        expect_log(log, ended(header_line(2 * PAGE - 12, 0xabc, mask) + "mask not match " +
                              hexed(mask) + "\n"));
        expect_untouched(FIRMWARE);
        EXPECT_EQ(kd::stdin_left(), PAGE);
    }
}

// Every allocation of the run failing in turn: each ends in -1 with the whole
// end of the run, and the two that belong to the flashing log its rows.
TEST_F(Flashing, EveryAllocationFailureEndsTheRun) {
    std::string img = image(3 * PAGE, 3 * PAGE - 12);
    bool saw_page_buffer = false, saw_writer = false;
    for (int nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_LT(nth, 200);
        kd::reset();
        build_machine(layout{});
        kd::fail_alloc(nth);
        int status = flash({{img}});
        if (status == 0)
            break;
        EXPECT_EQ(status, -1);
        ASSERT_GE(log.size(), texts->close.size() + 14);
        EXPECT_EQ(log.substr(log.size() - texts->close.size() - 14),
                  texts->close + "upgrader exit\n");
        EXPECT_EQ(kd::open_descriptors(), 0u);
        if (log.find("can not malloc space\n") != std::string::npos) {
            saw_page_buffer = true;
            expect_log(log, ended("can not malloc space\n"));
            expect_untouched(FIRMWARE);
        } else if (log.find("open mtd partition failed\n") != std::string::npos &&
                   log.find("begin backup") == std::string::npos) {
            saw_writer = true;
            expect_log(log, ended(accepted(3 * PAGE - 12) + "open mtd partition failed\n"));
            expect_untouched(FIRMWARE);
        }
    }
    EXPECT_TRUE(saw_page_buffer);
    EXPECT_TRUE(saw_writer);
}

// ---- failures while and after streaming ---------------------------------------

TEST_F(Flashing, ImageLargerThanThePartitionStopsAtTheFullPartition) {
    // The data of a third block finds no room: the chunk that completes it
    // is refused, and the message names that chunk's size.
    std::string img = image(3 * BLOCK, 3 * BLOCK - 12);
    struct case_ {
        std::vector<kd::chunk> input;
        std::string line;
    };
    const case_ cases[] = {
        {{{img}}, "write len -1 not equal len 2048\n"},
        {{{img.substr(0, 3 * BLOCK - 100)}, {img.substr(3 * BLOCK - 100)}},
         "write len -1 not equal len 100\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.line);
        kd::reset();
        layout l;
        l.firmware_blocks = 2;
        build_machine(l);
        EXPECT_EQ(flash(c.input), -1);
        expect_log(log, ended(accepted(3 * BLOCK - 12) + c.line));
        expect_written(FIRMWARE, img.substr(0, 2 * BLOCK));
        expect_untouched(SCRUB);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(Flashing, FirstPageRefusedByTheWriter) {
    // One page per block and every block bad: the first page finds no room.
    kd::provide_dir("/2ndfile/");
    kd::provide_dir("/tmp/nv/");
    kd::geometry g;
    g.size = 4 * PAGE;
    g.erase_size = PAGE;
    g.write_size = PAGE;
    kd::add_mtd(FIRMWARE, "firmware", g);
    for (uint32_t b = 0; b < 4; ++b)
        kd::mark_bad(FIRMWARE, b);
    EXPECT_EQ(flash({{image(PAGE, PAGE - 12)}}), -1);
    expect_log(log, ended(header_line(PAGE - 12) + "Read FOTA cookie.\nCan't find FOTA\n" +
                          "write len -1 not equal len 2048\n"));
    EXPECT_EQ(kd::system_calls(), notified({0}));
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Flashing, ReadErrorWhileStreamingFlushesWhatCame) {
    build_machine(layout{});
    std::string img = image(6 * PAGE, 6 * PAGE - 12);
    std::string came = img.substr(0, 3 * PAGE + 10);
    EXPECT_EQ(flash({{came}, {"", EIO}, {img.substr(came.size())}}), -1);
    expect_log(
        log, ended(accepted(6 * PAGE - 12) + "read and write finish\nread data failed errno 5\n"));
    expect_written(FIRMWARE, came);
    expect_untouched(FOTA);
    expect_untouched(SCRUB);
}

TEST_F(Flashing, InputOneByteShortOfLenFlushesButSetsNoCookie) {
    build_machine(layout{});
    std::string img = image(12 + 10000, 10001);
    EXPECT_EQ(flash({{img}}), -1);
    expect_log(log, ended(accepted(10001) + "read and write finish\n" +
                          "read len 10000 shorter than firmware len 10001\n"));
    expect_written(FIRMWARE, img);
    expect_untouched(FOTA);
    expect_untouched(SCRUB);
    // bodies 4084, 6132, 8180, 10000 of 10001
    EXPECT_EQ(kd::system_calls(), notified({0, 40, 61, 81, 99}));
}

TEST_F(Flashing, FailedCloseIsNotRepeated) {
    build_machine(layout{});
    kd::fault_close(FIRMWARE);
    std::string img = image(3 * PAGE, 3 * PAGE - 12);
    EXPECT_EQ(flash({{img}}), -1);
    expect_log(log, ended(accepted(3 * PAGE - 12) + "read and write finish\nclose mtd failed\n"));
    expect_written(FIRMWARE, img);
    expect_untouched(SCRUB);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Flashing, BackupFailureLeavesTheImageWithoutCookie) {
    layout l;
    l.fota = false;
    build_machine(l);
    std::string img = image(3 * PAGE, 3 * PAGE - 12);
    EXPECT_EQ(flash({{img}}), -1);
    expect_log(log, ended(accepted(3 * PAGE - 12) + "read and write finish\n" +
                          "begin backup\ncan not find partition 'fota'\nbackup nv end\n"));
    expect_written(FIRMWARE, img);
    expect_untouched(SCRUB);
}

TEST_F(Flashing, CookieFailureAfterTheBackup) {
    layout l;
    l.scrub = false;
    build_machine(l);
    std::string img = image(3 * PAGE, 3 * PAGE - 12);
    EXPECT_EQ(flash({{img}}), -1);
    expect_log(log, ended(header_line(3 * PAGE - 12) + "Read FOTA cookie.\nCan't find FOTA\n" +
                          "read and write finish\n" + texts->backup +
                          "Set FOTA cookie.\nCan't find FOTA\n" + "set fota flag failed\n"));
    expect_written(FIRMWARE, img);
    expect_written(FOTA, empty_backup());
}

TEST_F(Flashing, ASetThatFailsWithItsBlockWrittenLeavesTheCookieClear) {
    // Every close of "scrub" fails: the look at the cookie is unaffected (a
    // reader's close is not looked at), the set writes its block and fails,
    // and so does the clear that follows; the block is left all zero.
    build_machine(layout{});
    kd::fault_close(SCRUB, EIO);
    std::string img = image(3 * PAGE, 3 * PAGE - 12);
    EXPECT_EQ(flash({{img}}), -1);
    const std::string cant_finish = "Can't finish FOTA\n(Input/output error)\n";
    expect_log(log, ended(accepted(3 * PAGE - 12) + "read and write finish\n" + texts->backup +
                          "Set FOTA cookie.\n" + cant_finish +
                          "Set FOTA cookie failed, clearing it.\nReset FOTA cookie.\n" +
                          cant_finish + "FOTA cookie may still be set\nset fota flag failed\n"));
    expect_written(FIRMWARE, img);
    expect_written(SCRUB, std::string(BLOCK, '\0'));
    EXPECT_EQ(kd::erase_count(SCRUB, 0), 2u);
}

// ---- the cookie of an earlier flashing, and blocks given up ------------------

// An image whose header carries the right checksum, so that the stored copy
// can be verified.
std::string checked_image(uint32_t total) {
    std::string img = image(total, total - 12);
    uint32_t crc = crc32(0, img.data() + 12, img.size() - 12);
    return image(total, total - 12, crc);
}

void set_cookie_before() {
    ASSERT_EQ(set_fota_cookie_mtd(), 0);
    ASSERT_EQ(kd::erase_count(SCRUB, 0), 1u);
}

const std::string COOKIE_CLEARED = "Reset FOTA cookie.\nReset FOTA cookie done.\n";

TEST_F(Flashing, CookieOfAnEarlierFlashingIsClearedBeforeFirmwareIsTouched) {
    std::string img = image(6 * PAGE, 6 * PAGE - 12);
    struct case_ {
        const char *what;
        std::vector<kd::chunk> input;
        int status;
        std::string rest; // the log after the cookie was cleared
        std::string scrub;
    };
    const case_ cases[] = {
        {"the run completes",
         {{img}},
         0,
         "read and write finish\n" + texts->backup + COOKIE_SET + "flash firmware success\n",
         cookie_block()},
        {"the input breaks off",
         {{img.substr(0, 3 * PAGE)}, {"", EIO}},
         -1,
         "read and write finish\nread data failed errno 5\n",
         std::string(BLOCK, '\0')},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        build_machine(layout{});
        set_cookie_before();
        EXPECT_EQ(flash(c.input), c.status);
        expect_log(log, ended(accepted(6 * PAGE - 12) + COOKIE_CLEARED + c.rest));
        expect_written(SCRUB, c.scrub);
        EXPECT_GE(kd::erase_count(SCRUB, 0), 2u);
    }
}

TEST_F(Flashing, ClearCookieCostsNoWriteToScrub) {
    build_machine(layout{});
    std::string img = image(3 * PAGE, 3 * PAGE - 12);
    EXPECT_EQ(flash({{img.substr(0, 2 * PAGE)}}), -1); // one page short
    expect_untouched(SCRUB);
    EXPECT_EQ(kd::erase_count(SCRUB, 0), 0u);
}

TEST_F(Flashing, CookieThatCannotBeClearedOrReadStopsTheRunBeforeFirmware) {
    struct case_ {
        const char *what;
        bool cookie_set;
        void (*fault)();
        std::string lines;
    };
    const case_ cases[] = {
        {"the clear fails", true,
         [] {
             kd::fault_write(SCRUB, 0, -1, EIO);
             kd::fault_markbad(SCRUB, EIO);
         },
         "Reset FOTA cookie.\nCan't finish FOTA\n(Input/output error)\nclear fota flag failed\n"},
        {"no block of scrub can be read", false,
         [] {
             for (uint32_t b = 0; b < 4; ++b)
                 kd::fault_read(SCRUB, b, -1, EIO);
         },
         "Read FOTA cookie.\nCan't read FOTA\n(No space left on device)\nread fota flag failed\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        build_machine(layout{});
        if (c.cookie_set)
            set_cookie_before();
        c.fault();
        std::string img = image(3 * PAGE, 3 * PAGE - 12);
        EXPECT_EQ(flash({{img}}), -1);
        std::string head = header_line(3 * PAGE - 12) + (c.cookie_set ? COOKIE_READ : "");
        expect_log(log, ended(head + c.lines));
        expect_untouched(FIRMWARE);
        EXPECT_EQ(kd::write_calls(FIRMWARE), 0u);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// A cookie block that fails its ECC may hold an old cookie: it is cleared
// as a set one is; when it still does not read, "firmware" is not touched.
TEST_F(Flashing, UnreadableCookieBlockIsClearedOrStopsTheRunBeforeFirmware) {
    const std::string unreadable = "Read FOTA cookie.\nFOTA cookie block cannot be read\n";
    std::string img = image(3 * PAGE, 3 * PAGE - 12);
    // The ECC fails once: the clear makes the block sound, the run goes on.
    build_machine(layout{});
    set_cookie_before();
    kd::fault_ecc_failed(SCRUB, 0, 1);
    EXPECT_EQ(flash({{img}}), 0);
    expect_log(log, ended(header_line(3 * PAGE - 12) + unreadable + COOKIE_CLEARED +
                          "read and write finish\n" + texts->backup + COOKIE_SET +
                          "flash firmware success\n"));
    expect_written(SCRUB, cookie_block());

    // It fails on every read: the clear does not take, the run stops.
    kd::reset();
    build_machine(layout{});
    set_cookie_before();
    kd::fault_ecc_failed(SCRUB, 0);
    EXPECT_EQ(flash({{img}}), -1);
    expect_log(log, ended(header_line(3 * PAGE - 12) + unreadable +
                          "Reset FOTA cookie.\nFOTA cookie block cannot be read\n"
                          "clear fota flag failed\n"));
    expect_written(SCRUB, std::string(BLOCK, '\0'));
    expect_untouched(FIRMWARE);
    EXPECT_EQ(kd::write_calls(FIRMWARE), 0u);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

// ---- signed images, on a device with keys installed ------------------------------------

uint32_t crc_field(const std::string &img) {
    return decode_image_header(reinterpret_cast<const unsigned char *>(img.data())).crc;
}

// The image is streamed and stored whole in every case; the signature decides between the
// backup and the cookie, and a refused image leaves "fota" and "scrub" as they were.
TEST_F(Flashing, SignatureIsCheckedAfterTheWriterClosedAndBeforeTheBackup) {
    test_key key, stranger;
    const std::string img = checked_image(5 * PAGE);
    struct case_ {
        const char *what;
        std::string input;
        std::string verdict; // what the check logs
        int status;
        const char *floor = nullptr; // the floor file's content
    };
    const std::string ok = "signature ok, key " + key.id + "\n";
    const case_ cases[] = {
        {"signed", signed_image(img, key), ok, 0},
        {"unsigned", img, "no signature block at offset 10240: 0 bytes\n", -1},
        {"signed by another key", signed_image(img, stranger),
         "signature key " + stranger.id + " not installed\n", -1},
        // The floor: an image at it (a reinstall) or above is taken, one below refused.
        {"floor 5, security version 6", signed_image_at(img, key, 6), ok, 0, "5\n"},
        {"floor 5, security version 5", signed_image_at(img, key, 5), ok, 0, "5\n"},
        {"floor 5, security version 4", signed_image_at(img, key, 4),
         "image security version 4 is below the floor 5 (built-in 5, stored 0)\n", -1, "5\n"},
        {"floor 5, an old block", signed_image(img, key),
         "image security version 0 is below the floor 5 (built-in 5, stored 0)\n", -1, "5\n"},
        {"floor 5, a version 2 block cut", signed_image_at(img, key, 6).substr(0, 5 * PAGE + 186),
         "signature block cut short: 186 of 188 bytes\n", -1, "5\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        build_machine(layout{});
        install_key("release.pem", key);
        if (c.floor != nullptr)
            put_policy_file("floor", c.floor);
        ASSERT_EQ(backup_nvinfo(), 0); // an earlier backup
        const size_t fota_erases = kd::erase_count(FOTA, 0);
        set_cookie_before();
        // The block may end within the first page, and the input comes in pieces.
        std::vector<kd::chunk> input{
            {c.input.substr(0, PAGE)}, {c.input.substr(PAGE, 100)}, {c.input.substr(PAGE + 100)}};
        EXPECT_EQ(flash(input), c.status);
        std::string rest = "read and write finish\n" + c.verdict;
        if (c.status == 0)
            rest += texts->backup + COOKIE_SET + "flash firmware success\n";
        expect_log(log, ended(accepted(5 * PAGE - 12, crc_field(img)) + COOKIE_CLEARED + rest));
        expect_written(FIRMWARE, c.input);
        expect_written(FOTA, empty_backup());
        EXPECT_EQ(kd::erase_count(FOTA, 0), fota_erases + (c.status == 0 ? 1 : 0));
        expect_written(SCRUB, c.status == 0 ? cookie_block() : std::string(BLOCK, '\0'));
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// A key the device cannot read keeps no promise: every image is refused before the flash is
// touched.
TEST_F(Flashing, PolicyThatCannotBeReadRefusesBeforeFirmwareIsTouched) {
    test_key key;
    const std::string img = signed_image_at(checked_image(3 * PAGE), key, 9);
    struct case_ {
        const char *what;
        const char *file, *content; // under /etc/upgrader
        std::function<void()> fault;
        std::string logged;
    } cases[] = {
        {"a key file that is no key", "keys/broken.pem", "not a key\n", nullptr,
         "key file '/etc/upgrader/keys/broken.pem' is not an ed25519 public key\n"},
        {"a floor file that is no number", "floor", "nine\n", nullptr,
         "'/etc/upgrader/floor' holds no security floor of decimal digits (0 to 4294967295) on "
         "one line: 'nine\\n'\n"},
        {"a stored floor that cannot be trusted", "floor", "5\n",
         [] { stored_floor_double::answer_read(-1, 0); }, ""},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        stored_floor_double::reset();
        build_machine(layout{});
        install_key("release.pem", key);
        put_policy_file(c.file, c.content);
        if (c.fault)
            c.fault();
        EXPECT_EQ(flash({{img}}), -1);
        expect_log(log, ended(header_line(3 * PAGE - 12, crc_field(img)) + c.logged));
        expect_untouched(FIRMWARE);
        expect_untouched(FOTA);
        expect_untouched(SCRUB);
        EXPECT_TRUE(stored_floor_double::raises().empty());
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
    stored_floor_double::reset();
}

TEST_F(Flashing, BlocksGivenUpAreMarkedSoEveryLaterReadSeesTheStreamWhole) {
    // Each erase of the block fails, so every attempt fails and the writer
    // goes on in the next block. The command that ran the writer logs the
    // mark, with the partition, once the writer is closed.
    struct case_ {
        const char *what;
        int device;
        uint32_t block;
        const char *line;
        const char *after; // the log line the mark follows
    };
    const case_ cases[] = {
        {"a block inside the image", FIRMWARE, 1, "marked bad block at 0x00004000 of 'firmware'\n",
         "read and write finish\n"},
        {"the first block of fota", FOTA, 0, "marked bad block at 0x00000000 of 'fota'\n",
         "begin read nv\n"},
        {"the cookie block", SCRUB, 0, "marked bad block at 0x00000000 of 'scrub'\n",
         "Set FOTA cookie.\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        build_machine(layout{});
        kd::fault_erase(c.device, c.block, -1, EIO);
        std::string img = checked_image(3 * BLOCK + 100);
        EXPECT_EQ(flash({{img}}), 0);
        EXPECT_TRUE(kd::is_bad(c.device, c.block));
        const std::string text = kd::log_text();
        const size_t mark = text.find(c.line);
        EXPECT_NE(mark, std::string::npos) << text;
        EXPECT_EQ(text.find(c.line, mark + 1), std::string::npos) << "logged once";
        EXPECT_LT(text.rfind(c.after, mark), mark) << text;

        firmware_check check;
        EXPECT_EQ(verify_firmware_image(&check), 0);
        EXPECT_NE(kd::log_text().find("firmware is ok\n"), std::string::npos);
        unsigned char cookie[4] = {};
        ASSERT_EQ(read_fota_cookie_mtd(reinterpret_cast<char *>(cookie), 4), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(cookie), 4), "CSdd");
        ASSERT_GT(mtd_scan_partitions(), 0);
        mtd_reader_guard rd{mtd_read_partition(mtd_find_partition_by_name("fota"))};
        ASSERT_NE(rd.reader, nullptr);
        std::string stream(empty_backup().size(), '\1');
        ASSERT_EQ(mtd_read_data(rd.reader, stream.data(), stream.size()),
                  static_cast<ssize_t>(stream.size()));
        EXPECT_TRUE(stream == empty_backup());
    }
}

} // namespace

namespace {

TEST_F(Flashing, AThirdBlockToMarkEndsTheRunUnmarked) {
    // Three worn blocks in the image's way: a write marks two at most. The
    // run fails at the third, the log names the two marks and the block left
    // unmarked, and no cookie hands the image over.
    build_machine(layout{});
    for (uint32_t b : {1u, 3u, 5u})
        kd::fault_erase(FIRMWARE, b, -1, EIO);
    std::string img = checked_image(5 * BLOCK + 100);
    std::string err;
    int status = 0;
    err = stderr_of([&] { status = flash({{img}}); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(log.find("write len -1 not equal len 2048\n"
                       "marked bad block at 0x00004000 of 'firmware'\n"
                       "marked bad block at 0x0000c000 of 'firmware'\n"
                       "block at 0x00014000 of 'firmware' not marked bad: this write marked 2 "
                       "already\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Set FOTA cookie"), std::string::npos) << log;
    EXPECT_NE(err.find("mtd: block at 0x00014000 not marked bad: this write marked 2 already\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(kd::is_bad(FIRMWARE, 1));
    EXPECT_TRUE(kd::is_bad(FIRMWARE, 3));
    EXPECT_FALSE(kd::is_bad(FIRMWARE, 5));
    expect_untouched(FOTA);
    expect_untouched(SCRUB);
}

TEST_F(Flashing, AMarkTheKernelRefusesEndsTheRunWithNothingWrittenAfterIt) {
    // Block 1 of "firmware" is given up and its data go into block 2, but the
    // kernel will not mark block 1: a later reader would take its 0xFF bytes
    // for the image. The run fails there; the writer's close, on the way
    // out, writes nothing more, and no cookie hands the image over.
    build_machine(layout{});
    kd::fault_erase(FIRMWARE, 1, -1, EIO);
    kd::fault_markbad(FIRMWARE, EIO);
    std::string img = checked_image(4 * BLOCK + 100);
    std::string err;
    int status = 0;
    err = stderr_of([&] { status = flash({{img}}); });
    EXPECT_EQ(status, -1);
    EXPECT_NE(log.find("write len -1 not equal len 2048\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Set FOTA cookie"), std::string::npos) << log;
    const size_t refused = err.find("mtd: can not mark bad block at 0x00004000");
    ASSERT_NE(refused, std::string::npos) << err;
    EXPECT_EQ(err.find("successfully wrote block", refused), std::string::npos) << err;
    EXPECT_EQ(flash_bytes(FIRMWARE, 2 * BLOCK, BLOCK), img.substr(BLOCK, BLOCK));
    EXPECT_EQ(flash_bytes(FIRMWARE, 3 * BLOCK, 5 * BLOCK), std::string(5 * BLOCK, '\xff'));
    EXPECT_FALSE(kd::is_bad(FIRMWARE, 1));
    expect_untouched(SCRUB);
}

} // namespace
