/*
 * Checks that a four-byte cookie is set, cleared and read correctly in the first usable block of
 * the "scrub" partition, and that failures on the way are reported without leaving a false cookie.
 * The fixture builds a small flash filled with recognisable old bytes; a test then arms faults,
 * runs an operation and compares its result with the exact log text, the raw flash and the count
 * of open descriptors. The log grows from one operation to the next, so loops that compare whole
 * logs per case reset the machine first, rebuild it, and only then arm the fault. Later tests run
 * the get, set and clear commands, which end with 0 even when the operation beneath them fails.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "cookie/cookie.h"
#include "kdouble/kdouble.h"

namespace {

constexpr int SCRUB = 1;
constexpr uint32_t BLOCK = 0x4000;
constexpr uint32_t PAGE = 0x800;
constexpr uint32_t BLOCKS = 4;
// 4 blocks of 0x4000 bytes make 0x10000 bytes in all, with 0x4000 / 0x800 = 8 pages to a block.
// Having several pages per block matters to the tests that tell a failed write from a failed
// finish.
const kd::geometry GEOMETRY{BLOCKS * BLOCK, BLOCK, PAGE};

using bytes = std::vector<uint8_t>;

const bytes COOKIE = {0x43, 0x53, 0x64, 0x64};

class Cookie : public kd::machine {
  protected:
    // The base fixture comes first, then the partitions are added to it. Tests that need another
    // geometry or a clean log call kd::reset() and machine_with_scrub() again.
    void SetUp() override {
        kd::machine::SetUp();
        machine_with_scrub();
    }

    // "firmware" and "scrub", the log directory, and old bytes in the first
    // page of every block of "scrub".
    void machine_with_scrub(kd::geometry g = GEOMETRY, bool log = true) {
        if (log)
            kd::provide_dir("/2ndfile/");
        kd::add_mtd(0, "firmware");
        kd::add_mtd(SCRUB, "scrub", g);
        // 0x5A differs from erased flash (0xFF), from a cleared block (0x00) and from the cookie's
        // bytes, so a block that was wrongly erased, cleared or written shows up in a comparison.
        const bytes old(g.write_size, 0x5A);
        for (uint32_t b = 0; b < g.size / g.erase_size; ++b)
            kd::program(SCRUB, b * g.erase_size, old.data(), old.size());
    }

    // Copies the raw bytes of block b straight from the flash, not through the code under test.
    // The erase size must be that of the machine's geometry: with one page per block, pass PAGE,
    // or the range covers the wrong blocks.
    bytes block(uint32_t b, uint32_t erase_size = BLOCK) const {
        const auto &f = kd::flash(SCRUB);
        return bytes(f.begin() + b * erase_size, f.begin() + (b + 1) * erase_size);
    }

    // The expected first block after a set: 4 cookie bytes, then 0x4000 - 4 = 16380 zeros. The
    // tail is zero and not 0xFF, so the whole block has to be programmed.
    static bytes cookie_block() {
        bytes b(BLOCK, 0);
        std::copy(COOKIE.begin(), COOKIE.end(), b.begin());
        return b;
    }

    // What machine_with_scrub leaves in each block of the default geometry: 0x800 bytes of 0x5A
    // and the remaining 0x3800 still erased.
    static bytes old_block() {
        bytes b(BLOCK, 0xFF);
        std::fill(b.begin(), b.begin() + PAGE, 0x5A);
        return b;
    }

    // Expects status 0 in all cases, also where the cookie cannot be read; a failed read shows as
    // empty output.
    static std::string get_output() {
        testing::internal::CaptureStdout();
        const int status = upgrader_get();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0);
        return out;
    }
};

TEST_F(Cookie, SetWritesTheCookieAndZerosToTheEndOfTheBlock) {
    EXPECT_EQ(set_fota_cookie_mtd(), 0);
    EXPECT_EQ(kd::log_text(), "Set FOTA cookie.\nSet FOTA cookie done.\n");
    EXPECT_EQ(block(0), cookie_block());
    for (uint32_t b = 1; b < BLOCKS; ++b)
        EXPECT_EQ(block(b), old_block()) << "block " << b << " untouched";
    // The block is erased once per set, and the untouched blocks above show that the work stays
    // inside the first one.
    EXPECT_EQ(kd::erase_count(SCRUB, 0), 1u);
    EXPECT_EQ(kd::program_violations(SCRUB), 0u);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Cookie, ClearLeavesTheFirstBlockAllZero) {
    EXPECT_EQ(reset_fota_cookie_mtd(), 0);
    EXPECT_EQ(kd::log_text(), "Reset FOTA cookie.\nReset FOTA cookie done.\n");
    EXPECT_EQ(block(0), bytes(BLOCK, 0));
    for (uint32_t b = 1; b < BLOCKS; ++b)
        EXPECT_EQ(block(b), old_block()) << "block " << b << " untouched";
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Cookie, RepeatedSetsAndClearsGiveTheSameFlash) {
    // Covers set after set, clear after clear and both changes between them, so neither operation
    // may depend on what the block held before.
    const std::vector<std::pair<int (*)(), bytes>> steps = {
        {set_fota_cookie_mtd, cookie_block()},    {set_fota_cookie_mtd, cookie_block()},
        {reset_fota_cookie_mtd, bytes(BLOCK, 0)}, {reset_fota_cookie_mtd, bytes(BLOCK, 0)},
        {set_fota_cookie_mtd, cookie_block()},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].first(), 0) << "step " << i;
        EXPECT_EQ(block(0), steps[i].second) << "step " << i;
        EXPECT_EQ(block(1), old_block()) << "step " << i;
    }
    // Five steps, five erases: an operation erases and rewrites the block even when it already
    // holds the wanted bytes.
    EXPECT_EQ(kd::erase_count(SCRUB, 0), steps.size());
    EXPECT_EQ(kd::program_violations(SCRUB), 0u);
}

// Reads give back whatever the block holds without judging it: the old 0x5A bytes are a successful
// read too. It is for the caller to compare them with the cookie.
TEST_F(Cookie, ReadGivesTheFirstBytesOfTheFirstUsableBlock) {
    char buf[4] = {};
    ASSERT_EQ(read_fota_cookie_mtd(buf, 4), 0);
    EXPECT_EQ(bytes(buf, buf + 4), bytes(4, 0x5A));
    EXPECT_EQ(kd::log_text(), "Read FOTA cookie.\nRead FOTA cookie done.\n");

    ASSERT_EQ(set_fota_cookie_mtd(), 0);
    ASSERT_EQ(read_fota_cookie_mtd(buf, 4), 0);
    EXPECT_EQ(bytes(buf, buf + 4), COOKIE);

    // Filled with 1 so that the zeros expected after the cookie must come from the flash. A whole
    // page is the longest read accepted; one byte more is refused in a later test.
    std::vector<char> page(PAGE, 1);
    ASSERT_EQ(read_fota_cookie_mtd(page.data(), PAGE), 0);
    EXPECT_EQ(bytes(page.begin(), page.begin() + 4), COOKIE);
    EXPECT_EQ(bytes(page.begin() + 4, page.end()), bytes(PAGE - 4, 0));

    ASSERT_EQ(reset_fota_cookie_mtd(), 0);
    ASSERT_EQ(read_fota_cookie_mtd(buf, 4), 0);
    EXPECT_EQ(bytes(buf, buf + 4), bytes(4, 0));
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Cookie, FirstBlockBadMovesTheCookieToTheNextGoodBlock) {
    kd::mark_bad(SCRUB, 0);
    // Taken after the block is marked, so the comparison below shows that the set neither erases
    // nor writes a block already known to be bad.
    const bytes bad_before = block(0);
    EXPECT_EQ(set_fota_cookie_mtd(), 0);
    EXPECT_EQ(block(0), bad_before);
    EXPECT_EQ(block(1), cookie_block());
    EXPECT_EQ(block(2), old_block());
    char buf[4] = {};
    ASSERT_EQ(read_fota_cookie_mtd(buf, 4), 0);
    EXPECT_EQ(bytes(buf, buf + 4), COOKIE);
    EXPECT_EQ(get_output(), "43536464\n");
}

TEST_F(Cookie, AWornFirstBlockIsMarkedAndLoggedWithThePartition) {
    // Unlike the test above, block 0 looks good until its erase fails. It must then be marked bad,
    // since a read looks in the first block not reported bad and would otherwise miss the cookie
    // in block 1.
    kd::fault_erase(SCRUB, 0);
    EXPECT_EQ(set_fota_cookie_mtd(), 0);
    EXPECT_EQ(kd::log_text(), "Set FOTA cookie.\nmarked bad block at 0x00000000 of 'scrub'\n"
                              "Set FOTA cookie done.\n");
    EXPECT_TRUE(kd::is_bad(SCRUB, 0));
    EXPECT_EQ(block(1), cookie_block());
}

TEST_F(Cookie, ReadRefusesAbsentBufferZeroLengthAndMoreThanAPage) {
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(read_fota_cookie_mtd(nullptr, 4), -1);
    EXPECT_EQ(read_fota_cookie_mtd(buf, 0), -1);
    // A null buffer and a zero length are turned down before the partition table is looked at, so
    // each call logs its opening line and nothing more.
    EXPECT_EQ(kd::log_text(), "Read FOTA cookie.\nRead FOTA cookie.\n");
    EXPECT_EQ(kd::read_calls(SCRUB), 0u) << "nothing is opened";
    EXPECT_TRUE(kd::file_reads("/proc/mtd").empty()) << "nothing is scanned";

    // One byte over a page, 2049, is refused too. The 'x' fill shows that the buffer is not partly
    // written.
    std::vector<char> big(PAGE + 1, 'x');
    EXPECT_EQ(read_fota_cookie_mtd(big.data(), big.size()), -1);
    EXPECT_EQ(big, std::vector<char>(PAGE + 1, 'x'));
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

// Each failure, for the three operations: the log and the result.
struct failure_case {
    // Also supplies the name of the generated test, so it has to stay unique within FAILURES.
    const char *what;
    std::function<void()> setup;
    const char *message; // after the operation's first line
    kd::geometry geometry = GEOMETRY;
};

const failure_case FAILURES[] = {
    {"no scrub partition",
     [] {
         // Replaces the table with one that lists "firmware" alone, so the search by name finds no
         // "scrub".
         kd::set_file("/proc/mtd",
                      "dev:    size   erasesize  name\nmtd0: 00200000 00020000 \"firmware\"\n");
     },
     "Can't find FOTA\n"},
    {"geometry unreadable", [] { kd::fault_memgetinfo(SCRUB, EIO); }, "Can't find FOTA\n"},
    {"no partition table", [] { kd::fail_open("/proc/mtd", ENOENT); }, "Can't find FOTA\n"},
    {"every block unreadable",
     [] {
         // With no block left to read, the search runs off the end of the partition and reports no
         // space. Set and clear are expected to give this same message, so they must read the
         // partition before they write to it.
         for (uint32_t b = 0; b < BLOCKS; ++b)
             kd::fault_read(SCRUB, b);
     },
     "Can't read FOTA\n(No space left on device)\n"},
    {"ECC counters unreadable", [] { kd::fault_eccgetstats(SCRUB, 0, EIO); },
     "Can't read FOTA\n(Input/output error)\n"},
};

class CookieFailure : public Cookie, public ::testing::WithParamInterface<failure_case> {};

TEST_P(CookieFailure, EveryOperationReportsItAndKeepsTheFlash) {
    const failure_case &c = GetParam();
    struct {
        std::function<int()> run;
        const char *first;
    } ops[] = {
        {set_fota_cookie_mtd, "Set FOTA cookie.\n"},
        {reset_fota_cookie_mtd, "Reset FOTA cookie.\n"},
        {[] {
             // The buffer is filled beforehand to show that a failed read leaves the caller's
             // bytes as they were.
             char buf[4] = {'k', 'e', 'e', 'p'};
             const int r = read_fota_cookie_mtd(buf, 4);
             EXPECT_EQ(std::string(buf, 4), "keep");
             return r;
         },
         "Read FOTA cookie.\n"},
    };
    for (const auto &op : ops) {
        // SetUp has built one machine already, but the three operations share this test body.
        // Without a reset the log of one operation would run into the next and the exact
        // comparison would fail.
        kd::reset();
        machine_with_scrub();
        c.setup();
        // Taken after the fault is armed and before the operation, so any erase or write made on
        // the way to the failure is seen.
        const bytes before = kd::flash(SCRUB);
        EXPECT_EQ(op.run(), -1) << c.what;
        EXPECT_EQ(kd::log_text(), std::string(op.first) + c.message) << c.what;
        EXPECT_EQ(kd::flash(SCRUB), before) << c.what;
        EXPECT_EQ(kd::open_descriptors(), 0u) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CookieFailure, ::testing::ValuesIn(FAILURES),
                         [](const ::testing::TestParamInfo<failure_case> &param_info) {
                             std::string n = param_info.param.what;
                             // Test names in gtest allow letters, digits and underscores: "no
                             // scrub partition" becomes "no_scrub_partition". The cast matters
                             // because isalnum is undefined for negative char values.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(Cookie, FlashFailureWhileClosingTheWriterIsCantFinish) {
    // The block is larger than the page handed over, so the data reach the flash when the writer
    // is closed and the message is "Can't finish". A failed set then runs a clear, which meets the
    // same fault; that is why its log holds the message twice and ends with the warning.
    struct {
        int (*run)();
        const char *log;
    } ops[] = {
        {set_fota_cookie_mtd, "Set FOTA cookie.\nCan't finish FOTA\n(Input/output error)\n"
                              "Set FOTA cookie failed, clearing it.\n"
                              "Reset FOTA cookie.\nCan't finish FOTA\n(Input/output error)\n"
                              "FOTA cookie may still be set\n"},
        {reset_fota_cookie_mtd, "Reset FOTA cookie.\nCan't finish FOTA\n(Input/output error)\n"},
    };
    for (const auto &op : ops) {
        kd::reset();
        machine_with_scrub();
        // The fault covers all the blocks, or the writer could give up the first and succeed in
        // the next.
        for (uint32_t b = 0; b < BLOCKS; ++b)
            kd::fault_write(SCRUB, b);
        EXPECT_EQ(op.run(), -1);
        EXPECT_EQ(kd::log_text(), op.log);
        EXPECT_EQ(kd::open_descriptors(), 0u);
        EXPECT_EQ(kd::mark_calls(SCRUB), 0u); // a flash that fails throughout retires nothing
    }
}

TEST_F(Cookie, DeviceCloseFailureIsCantFinish) {
    kd::fault_close(SCRUB, EIO);
    // The block was written correctly, yet the result is -1: an error from closing the device is
    // not swallowed.
    EXPECT_EQ(reset_fota_cookie_mtd(), -1);
    EXPECT_EQ(kd::log_text(), "Reset FOTA cookie.\nCan't finish FOTA\n(Input/output error)\n");
    EXPECT_EQ(block(0), bytes(BLOCK, 0)) << "the block itself was written";
}

// A set that fails once its block may be on flash leaves no cookie behind:
// what it wrote is cleared again, and when even that fails the log says so.
TEST_F(Cookie, AFailedSetClearsWhatItWrote) {
    // The part of the log the cases share: the set fails at its finish and the clear begins. Each
    // case adds how that clear ends.
    const std::string failed = "Set FOTA cookie.\nCan't finish FOTA\n(Input/output error)\n"
                               "Set FOTA cookie failed, clearing it.\nReset FOTA cookie.\n";
    struct {
        const char *what;
        std::function<void()> fault;
        std::string rest; // the log after the clear began
        bytes first_block;
    } cases[] = {
        // The reader's two seeks, the writer's three for the block, then the
        // one that looks for the next block fails: the cookie's block is
        // written and verified, the set fails, the clear succeeds.
        {"the position after the cookie's block cannot be read",
         [] { kd::fault_seek(SCRUB, 6, EIO); }, "Reset FOTA cookie done.\n", bytes(BLOCK, 0)},
        {"every close of the device fails", [] { kd::fault_close(SCRUB, EIO); },
         "Can't finish FOTA\n(Input/output error)\nFOTA cookie may still be set\n",
         bytes(BLOCK, 0)},
        // Block 0 is given up, the cookie verified in block 1, and the
        // kernel refuses to mark block 0: the clear meets the same.
        {"a block given up cannot be marked bad",
         [] {
             // The failed erase leaves block 0 with its old bytes. Because it cannot be marked, it
             // stays the first usable block, so a cookie in block 1 would not be found and the set
             // cannot count as done.
             kd::fault_erase(SCRUB, 0);
             kd::fault_markbad(SCRUB, EIO);
         },
         "Can't finish FOTA\n(Input/output error)\nFOTA cookie may still be set\n", old_block()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        machine_with_scrub();
        c.fault();
        EXPECT_EQ(set_fota_cookie_mtd(), -1);
        EXPECT_EQ(kd::log_text(), failed + c.rest);
        EXPECT_EQ(block(0), c.first_block);
        // In the last case the cookie had reached block 1 before the set failed, so the clear has
        // to remove it there as well.
        EXPECT_NE(block(1), cookie_block());
        EXPECT_EQ(kd::open_descriptors(), 0u);
        // The faults are still armed, so a failing close does not make a read fail. The last case
        // reads old 0x5A bytes from block 0 and the others zeros, hence a check that the cookie is
        // absent and not for one fixed value.
        char buf[4] = {};
        ASSERT_EQ(read_fota_cookie_mtd(buf, 4), 0);
        EXPECT_NE(bytes(buf, buf + 4), COOKIE);
    }
}

TEST_F(Cookie, WriterRefusingThePageIsCantWrite) {
    // With one page per erase block the page is written at once.
    const kd::geometry one_page{BLOCKS * PAGE, PAGE, PAGE};
    // The same write fault as in the closing test, but here the page fills the block and goes to
    // flash when it is handed over. The failure therefore reads "Can't write" and not "Can't
    // finish".
    struct {
        int (*run)();
        const char *log;
    } ops[] = {
        {set_fota_cookie_mtd, "Set FOTA cookie.\nCan't write FOTA\n(Input/output error)\n"
                              "Set FOTA cookie failed, clearing it.\n"
                              "Reset FOTA cookie.\nCan't write FOTA\n(Input/output error)\n"
                              "FOTA cookie may still be set\n"},
        {reset_fota_cookie_mtd, "Reset FOTA cookie.\nCan't write FOTA\n(Input/output error)\n"},
    };
    for (const auto &op : ops) {
        kd::reset();
        machine_with_scrub(one_page);
        for (uint32_t b = 0; b < BLOCKS; ++b)
            kd::fault_write(SCRUB, b);
        EXPECT_EQ(op.run(), -1);
        EXPECT_EQ(kd::log_text(), op.log);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(Cookie, OnePagePerBlockSetsTheCookie) {
    const kd::geometry one_page{BLOCKS * PAGE, PAGE, PAGE};
    kd::reset();
    machine_with_scrub(one_page);
    EXPECT_EQ(set_fota_cookie_mtd(), 0);
    // Built by hand because cookie_block() has the default block size. Here the cookie's block is
    // a single page of 0x800 bytes: 4 of cookie and 2044 zeros.
    bytes expect(PAGE, 0);
    std::copy(COOKIE.begin(), COOKIE.end(), expect.begin());
    EXPECT_EQ(block(0, PAGE), expect);
}

TEST_F(Cookie, AllocationFailuresAreReportedAndReleaseEverything) {
    ASSERT_EQ(set_fota_cookie_mtd(), 0); // the partition table's slots now exist
    struct {
        int (*run)();
        const char *first;
    } ops[] = {{set_fota_cookie_mtd, "Set FOTA cookie.\n"},
               {reset_fota_cookie_mtd, "Reset FOTA cookie.\n"}};
    for (const auto &op : ops) {
        kd::reset();
        machine_with_scrub();
        const uint32_t before = kd::alloc_calls();
        // A run without faults counts the allocations of the operation. The loop below then
        // repeats it on a fresh machine once for each of them, failing the first, the second and
        // so on.
        ASSERT_EQ(op.run(), 0);
        const uint32_t allocations = kd::alloc_calls() - before;
        const std::string first = op.first;
        // A set that failed with its writer open clears what it may have
        // written; that clear has its memory.
        const std::string cleared = op.run == set_fota_cookie_mtd
                                        ? "Set FOTA cookie failed, clearing it.\n"
                                          "Reset FOTA cookie.\nReset FOTA cookie done.\n"
                                        : "";
        // The logs a failed allocation may leave, by the stage it strikes. The clearing lines
        // follow only where the writer had been opened, for before that there is nothing on flash
        // to undo.
        const std::set<std::string> allowed = {
            first + "Can't find FOTA\n",
            first, // the page buffer itself
            first + "Can't open FOTA\n(Cannot allocate memory)\n",
            first + "Can't finish FOTA\n(Cannot allocate memory)\n" + cleared,
            // the reader of the read-back, after the block was written
            first + "Can't open FOTA\n(Cannot allocate memory)\n" + cleared,
        };
        std::multiset<std::string> seen;
        for (uint32_t nth = 1; nth <= allocations; ++nth) {
            kd::reset();
            machine_with_scrub();
            const bytes before_flash = kd::flash(SCRUB);
            // Armed after the machine is built, so that building it does not use up the failure
            // meant for the operation.
            kd::fail_alloc(static_cast<int>(nth));
            EXPECT_EQ(op.run(), -1) << "allocation " << nth;
            kd::fail_alloc(0);
            const std::string log = kd::log_text();
            EXPECT_EQ(allowed.count(log), 1u) << "allocation " << nth << ": " << log;
            seen.insert(log);
            EXPECT_EQ(kd::open_descriptors(), 0u) << "allocation " << nth;
        }
        // The multiset keeps repeats, so this counts how many different allocations ended in this
        // log. Two or more are needed, as the reader and the writer must each fail to open at
        // least once.
        EXPECT_GE(seen.count(first + "Can't open FOTA\n(Cannot allocate memory)\n"), 2u)
            << "reader and writer";
    }
}

TEST_F(Cookie, WithoutTheLogDirectoryTheWorkIsTheSame) {
    kd::reset();
    // False leaves out "/2ndfile/". The results and the flash must match those of a logged run,
    // and the log text must stay empty to the end.
    machine_with_scrub(GEOMETRY, false);
    EXPECT_EQ(set_fota_cookie_mtd(), 0);
    EXPECT_EQ(block(0), cookie_block());
    char buf[4] = {};
    EXPECT_EQ(read_fota_cookie_mtd(buf, 4), 0);
    EXPECT_EQ(bytes(buf, buf + 4), COOKIE);
    EXPECT_EQ(get_output(), "43536464\n");
    EXPECT_EQ(upgrader_clear(), 0);
    EXPECT_EQ(block(0), bytes(BLOCK, 0));
    kd::mark_bad(SCRUB, 0);
    kd::fault_memgetinfo(SCRUB, EIO);
    // The operation itself returns -1 while the command around it returns 0 for the same fault,
    // log or no log.
    EXPECT_EQ(set_fota_cookie_mtd(), -1);
    EXPECT_EQ(upgrader_set(), 0);
    EXPECT_EQ(kd::log_text(), "");
}

// ---- a first usable block that cannot be read -----------------------------

// The cookie lives in the first block the kernel does not report bad. When
// that block fails its read or its ECC, the next block is no stand-in for
// it: the read fails, and "get" prints no digits.
TEST_F(Cookie, AnUnreadableCookieBlockIsNotPassedOver) {
    struct {
        const char *what;
        std::function<void()> fault;
    } cases[] = {
        {"block 0 fails its ECC", [] { kd::fault_ecc_failed(SCRUB, 0); }},
        {"block 0 cannot be read", [] { kd::fault_read(SCRUB, 0); }},
        {"block 0 bad, block 1 fails its ECC",
         [] {
             kd::mark_bad(SCRUB, 0);
             kd::fault_ecc_failed(SCRUB, 1);
         }},
    };
    const std::string unreadable = "Read FOTA cookie.\nFOTA cookie block cannot be read\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        machine_with_scrub();
        c.fault();
        const bytes before = kd::flash(SCRUB);
        char buf[4] = {'k', 'e', 'e', 'p'};
        // Cleared so that EBADMSG can only come from this call and not from an earlier case.
        errno = 0;
        EXPECT_EQ(read_fota_cookie_mtd(buf, 4), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(std::string(buf, 4), "keep");
        EXPECT_EQ(kd::log_text(), unreadable);

        std::string out;
        // The output is assigned inside the lambda so that one run of the command yields both
        // streams. Only the end of the error text is compared below, which leaves room for other
        // lines before it.
        const std::string err = stderr_of([&] { out = get_output(); });
        EXPECT_EQ(out, "");
        const std::string line = "upgrader: FOTA cookie cannot be read\n";
        ASSERT_GE(err.size(), line.size());
        EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
        // The unreadable lines appear twice, once from the direct read above and once from the
        // command, which adds its own closing line.
        EXPECT_EQ(kd::log_text(), unreadable + unreadable + "failed to read fota\n");
        EXPECT_EQ(kd::flash(SCRUB), before);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// Set and clear rewrite the first usable block even when it cannot be
// read, and read their page back as "get" does: a success is a page that
// "get" finds, a block that still does not read fails the operation.
TEST_F(Cookie, SetAndClearOverAnUnreadableBlockWriteItOrFail) {
    const std::string unreadable = "FOTA cookie block cannot be read\n";
    struct {
        const char *what;
        std::function<void()> fault;
        // The log expected from a set or a clear, without the lines of the set that prepares the
        // block. With null the log is not compared and the checks on flash and read-back decide.
        const char *set_log, *clear_log; // null: as the writer goes
    } cases[] = {
        // One bad read: the erase and the write make the block sound again.
        {"ECC fails once", [] { kd::fault_ecc_failed(SCRUB, 0, 1); },
         "Set FOTA cookie.\nSet FOTA cookie done.\n",
         "Reset FOTA cookie.\nReset FOTA cookie done.\n"},
        // The writer takes the block (its bytes compare equal), the ECC
        // still fails: no cookie where "get" would not find it.
        {"ECC fails on every read", [] { kd::fault_ecc_failed(SCRUB, 0); },
         "Set FOTA cookie.\nFOTA cookie block cannot be read\n"
         "Set FOTA cookie failed, clearing it.\nReset FOTA cookie.\n"
         "FOTA cookie block cannot be read\nFOTA cookie may still be set\n",
         "Reset FOTA cookie.\nFOTA cookie block cannot be read\n"},
        // The writer's read-back fails: it gives the block up.
        {"every read fails", [] { kd::fault_read(SCRUB, 0); }, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        for (const bool set : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (set ? ", set" : ", clear"));
            kd::reset();
            machine_with_scrub();
            // A real cookie is put in place before the fault is armed, so a clear that fails
            // midway has something to leave behind and the checks below can catch it.
            ASSERT_EQ(set_fota_cookie_mtd(), 0);
            const std::string before = kd::log_text();
            c.fault();
            const int result = set ? set_fota_cookie_mtd() : reset_fota_cookie_mtd();
            const char *want = set ? c.set_log : c.clear_log;
            if (want != nullptr) {
                EXPECT_EQ(kd::log_text(), before + want);
            }
            if (!set) {
                // Looks at the raw flash because reads may still be failing here. The old cookie
                // must be gone even if the clear reported an error.
                const bytes page(kd::flash(SCRUB).begin(), kd::flash(SCRUB).begin() + 4);
                EXPECT_NE(page, COOKIE) << "block 0 no longer holds the old cookie";
            }
            char buf[4] = {};
            const int read = read_fota_cookie_mtd(buf, 4);
            // Ties the result to what a later read sees: after 0 the read must succeed with the
            // cookie or with zeros; after a failure it must either fail or give something other
            // than the cookie.
            if (result == 0) {
                ASSERT_EQ(read, 0);
                EXPECT_EQ(bytes(buf, buf + 4), set ? COOKIE : bytes(4, 0));
            } else {
                EXPECT_TRUE(read != 0 || bytes(buf, buf + 4) != COOKIE);
            }
            EXPECT_EQ(kd::open_descriptors(), 0u);
        }
    }
}

// ---- the commands -------------------------------------------------------

TEST_F(Cookie, GetPrintsTheFourBytesAsHexDigits) {
    EXPECT_EQ(get_output(), "5a5a5a5a\n");
    ASSERT_EQ(set_fota_cookie_mtd(), 0);
    EXPECT_EQ(get_output(), "43536464\n");
    ASSERT_EQ(reset_fota_cookie_mtd(), 0);
    EXPECT_EQ(get_output(), "00000000\n");
    // 0xFF and 0x80 would print as longer numbers if the bytes were sign-extended, and 0x0A and
    // 0x01 would lose a digit without zero padding. Printed rightly they give ff800a01.
    const bytes high = {0xFF, 0x80, 0x0A, 0x01};
    // The clear above left the block all zero, and programming NAND can only turn ones into zeros,
    // so the block has to be erased before these bytes can be stored.
    kd::erase_raw(SCRUB, 0);
    kd::program(SCRUB, 0, high.data(), high.size());
    EXPECT_EQ(get_output(), "ff800a01\n");
}

TEST_F(Cookie, GetWithoutACookiePrintsNothingAndEndsWithZero) {
    // A caller of "get" learns of the failure from the empty output and the line on standard
    // error, since get_output() expects the status to be 0 here too.
    kd::fault_memgetinfo(SCRUB, EIO);
    std::string out;
    EXPECT_EQ(stderr_of([&] { out = get_output(); }), "upgrader: FOTA cookie cannot be read\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(kd::log_text(), "Read FOTA cookie.\nCan't find FOTA\nfailed to read fota\n");
}

TEST_F(Cookie, SetAndClearCommandsLogTheirOutcomeAndEndWithZero) {
    EXPECT_EQ(upgrader_set(), 0);
    EXPECT_EQ(kd::log_text(), "Set FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n");
    EXPECT_EQ(block(0), cookie_block());
    EXPECT_EQ(upgrader_clear(), 0);
    EXPECT_EQ(kd::log_text(),
              "Set FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n"
              "Reset FOTA cookie.\nReset FOTA cookie done.\nsuccess to reset fota\n");
    EXPECT_EQ(block(0), bytes(BLOCK, 0));

    // Starts again with an empty log for the failing half. Both commands still end with 0, so
    // their outcome has to be taken from the last line each one logs.
    kd::reset();
    machine_with_scrub();
    kd::fault_memgetinfo(SCRUB, EIO);
    EXPECT_EQ(upgrader_set(), 0);
    EXPECT_EQ(upgrader_clear(), 0);
    EXPECT_EQ(kd::log_text(), "Set FOTA cookie.\nCan't find FOTA\nfailed to set fota\n"
                              "Reset FOTA cookie.\nCan't find FOTA\nfailed to reset fota\n");
}

} // namespace
