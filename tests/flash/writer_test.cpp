// The partition writer: erase, write, read back and compare every block,
// skip bad and failing ones, pad the last block with zeros at close.
#include "flash_util.h"

#include <cerrno>
#include <cstring>

using namespace flash_test;

namespace {

struct Writer : kd::machine {
    const mtd_partition *part = nullptr;
    mtd_writer *writer = nullptr;

    void SetUp() override {
        kd::machine::SetUp();
        setup(small());
    }
    void setup(kd::geometry g) {
        part = scanned(1, "fota", g);
        ASSERT_NE(part, nullptr);
        writer = mtd_write_partition(part);
        ASSERT_NE(writer, nullptr);
    }
    void restart(kd::geometry g = small()) {
        if (writer != nullptr)
            mtd_write_close(writer);
        writer = nullptr;
        kd::reset();
        setup(g);
    }
    void TearDown() override {
        if (writer != nullptr)
            mtd_write_close(writer);
        EXPECT_EQ(kd::open_descriptors(), 0u);
        EXPECT_EQ(kd::program_violations(1), 0u);
        kd::machine::TearDown();
    }
    ssize_t write(const std::vector<char> &data, std::string *err = nullptr) {
        ssize_t got = 0;
        std::string text =
            stderr_of([&] { got = mtd_write_data(writer, data.data(), data.size()); });
        if (err != nullptr)
            *err = text;
        return got;
    }
    int close(std::string *err = nullptr, mtd_write_events *events = nullptr) {
        int got = 0;
        std::string text = stderr_of([&] { got = mtd_write_close(writer, events); });
        writer = nullptr;
        if (err != nullptr)
            *err = text;
        return got;
    }
};

std::string success_at(uint32_t pos) {
    char line[64];
    snprintf(line, sizeof line, "mtd: successfully wrote block at %x\n", pos);
    return line;
}

// The text repeated n times: the lines of n attempts that failed alike.
std::string times(int n, const std::string &text) {
    std::string all;
    for (int i = 0; i < n; ++i)
        all += text;
    return all;
}

// Attempts a block write makes in a row before the block is given up, and
// again when it is tried once more.
constexpr int ATTEMPTS = 10;

std::vector<uint32_t> bad_blocks(uint32_t blocks = BLOCKS) {
    std::vector<uint32_t> marked;
    for (uint32_t b = 0; b < blocks; ++b) {
        if (kd::is_bad(1, b))
            marked.push_back(b);
    }
    return marked;
}

std::vector<char> zeros(size_t n) {
    return std::vector<char>(n, 0);
}

std::vector<char> operator+(std::vector<char> a, const std::vector<char> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Writer, OneByteIsPaddedWithZerosAtClose) {
    std::string err;
    ASSERT_EQ(write({'\x5a'}, &err), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(kd::write_calls(1), 0u);
    EXPECT_EQ(kd::erase_count(1, 0), 0u); // nothing erased at open or before a block is due
    EXPECT_EQ(close(&err), 0);
    EXPECT_EQ(err, success_at(0));
    EXPECT_EQ(block_of(1, 0), std::vector<char>{'\x5a'} + zeros(E - 1));
    EXPECT_EQ(kd::erase_count(1, 0), 1u);
    EXPECT_EQ(kd::erase_count(1, 1), 0u);
    EXPECT_EQ(kd::flash(1)[E], 0xFF);
}

TEST_F(Writer, SplitsOfTheStreamAgainstTheBuffer) {
    struct row {
        const char *what;
        std::vector<size_t> calls;
        uint32_t blocks_written_before_close;
        uint32_t stored;
    } rows[] = {
        {"exactly two blocks", {2 * E}, 2, 0},
        {"half then one and a half", {E / 2, E + E / 2}, 2, 0},
        {"half then one", {E / 2, E}, 1, E / 2},
        {"small records", {1, 2, 4, 1, 4, E - 12, 1, 2}, 1, 3},
        {"block and a bit", {E + 1}, 1, 1},
        {"zero length", {0}, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        restart();
        std::vector<char> stream;
        unsigned seed = 0;
        for (size_t len : r.calls) {
            std::vector<char> piece = pattern(len, ++seed);
            ASSERT_EQ(write(piece), static_cast<ssize_t>(len));
            stream = stream + piece;
        }
        EXPECT_EQ(kd::write_calls(1), r.blocks_written_before_close);
        EXPECT_EQ(writer->stored, r.stored);
        ASSERT_EQ(close(), 0);
        size_t blocks = (stream.size() + E - 1) / E;
        EXPECT_EQ(kd::write_calls(1), blocks);
        std::vector<char> on_flash;
        for (uint32_t b = 0; b < blocks; ++b)
            on_flash = on_flash + block_of(1, b);
        EXPECT_EQ(on_flash, stream + zeros(blocks * E - stream.size()));
        for (uint32_t b = 0; b < BLOCKS; ++b)
            EXPECT_EQ(kd::erase_count(1, b), b < blocks ? 1u : 0u) << b;
    }
}

TEST_F(Writer, BadBlocksAreSkipped) {
    kd::mark_bad(1, 0);
    kd::mark_bad(1, 2);
    std::vector<char> data = pattern(2 * E);
    std::string err;
    ASSERT_EQ(write(data, &err), static_cast<ssize_t>(2 * E));
    EXPECT_EQ(err, "mtd: not writing bad block at 0x00000000 (ret 1 errno 0)\n" + success_at(E) +
                       "mtd: not writing bad block at 0x00008000 (ret 1 errno 0)\n" +
                       success_at(3 * E));
    EXPECT_EQ(block_of(1, 1), slice(data, 0, E));
    EXPECT_EQ(block_of(1, 3), slice(data, E, E));
    EXPECT_EQ(kd::erase_count(1, 0), 0u);
    EXPECT_EQ(kd::erase_count(1, 2), 0u);
    EXPECT_FALSE(kd::is_bad(1, 1));
    EXPECT_EQ(kd::mark_calls(1), 0u);
}

struct attempt_case {
    const char *what;
    void (*fault)();
    std::string messages;
};

TEST_F(Writer, RetryThatSucceeds) {
    const attempt_case cases[] = {
        {"read-back differs", [] { kd::fault_weak_program(1, 0, 1); },
         "mtd: verification error at 0x00000000 (Success)\n"},
        {"erase fails", [] { kd::fault_erase(1, 0, 1, EIO); },
         "mtd: erase failure at 0x00000000 (Input/output error)\n"},
        {"write fails", [] { kd::fault_write(1, 0, 1, EROFS); },
         "mtd: write error at 0x00000000 (Read-only file system)\n"
         "mtd: verification error at 0x00000000 (Read-only file system)\n"},
        {"read-back fails", [] { kd::fault_read(1, 0, 1, EBADMSG); },
         "mtd: re-read error at 0x00000000 (Bad message)\n"},
        {"seek before the write fails", [] { kd::fault_seek(1, 2, EINVAL); },
         "mtd: write error at 0x00000000 (Invalid argument)\n"
         "mtd: verification error at 0x00000000 (Invalid argument)\n"},
        {"seek before the read-back fails", [] { kd::fault_seek(1, 3, EINVAL); },
         "mtd: re-read error at 0x00000000 (Invalid argument)\n"},
    };
    for (const attempt_case &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        c.fault();
        std::vector<char> data = pattern(E, 9);
        std::string err;
        ASSERT_EQ(write(data, &err), static_cast<ssize_t>(E));
        EXPECT_EQ(err, c.messages + "mtd: wrote block after 1 retries\n" + success_at(0));
        EXPECT_EQ(block_of(1, 0), data);
        EXPECT_EQ(kd::mark_calls(1), 0u);
    }
}

// A block that fails every attempt is given up; once a later block took
// its data, and after a pause, it is tried again with them as often: one
// that failed only for a while takes them back and is not retired; one that
// fails again is marked bad, in the kernel and in the writer's events (the
// flash layer writes no upgrade log). Either way a fresh reader finds the
// stream whole.
TEST_F(Writer, ABlockGivenUpIsTriedAgainBeforeItIsMarkedBad) {
    const std::string failed = "mtd: write error at 0x00004000 (Input/output error)\n"
                               "mtd: verification error at 0x00004000 (Input/output error)\n";
    struct {
        const char *what;
        int failing_writes; // into block 1
        std::string then;   // stderr after the block behind it took the data
        std::vector<uint32_t> holding;
        bool marked;
    } cases[] = {
        {"it works again on the first try",
         ATTEMPTS,
         "mtd: block at 0x00004000 given up took the data again, not marked bad\n" +
             success_at(2 * E),
         {0, 1, 2},
         false},
        {"it works again on the last try",
         2 * ATTEMPTS - 1,
         times(ATTEMPTS - 1, failed) +
             "mtd: block at 0x00004000 given up took the data again, not marked bad\n" +
             success_at(2 * E),
         {0, 1, 2},
         false},
        {"it fails again",
         2 * ATTEMPTS,
         times(ATTEMPTS, failed) + "mtd: marked bad block at 0x00004000\n" + success_at(3 * E),
         {0, 2, 3},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        kd::provide_dir("/2ndfile/");
        kd::fault_write(1, 1, c.failing_writes, EIO);
        std::vector<char> data = pattern(3 * E, 4);
        std::string err;
        ASSERT_EQ(write(data, &err), static_cast<ssize_t>(3 * E));
        EXPECT_EQ(err, success_at(0) + times(ATTEMPTS, failed) +
                           "mtd: skipping write block at 0x00004000\n" + success_at(2 * E) +
                           c.then);
        EXPECT_EQ(kd::sleeps(), std::vector<unsigned>{1}) << "one pause before the retest";
        for (size_t i = 0; i < c.holding.size(); ++i)
            EXPECT_EQ(block_of(1, c.holding[i]), slice(data, i * E, E)) << "block " << i;
        EXPECT_EQ(kd::is_bad(1, 1), c.marked);
        EXPECT_EQ(kd::mark_calls(1), c.marked ? 1u : 0u);
        EXPECT_EQ(kd::log_text(), "");
        // Nothing is left behind the data: the copy in the block after the
        // one that took them again is erased.
        EXPECT_EQ(block_of(1, c.holding.back() + 1), std::vector<char>(E, '\xff'));
        mtd_write_events events{};
        ASSERT_EQ(close(nullptr, &events), 0);
        EXPECT_EQ(events.marked, c.marked ? 1u : 0u);
        if (c.marked) {
            EXPECT_EQ(events.marked_at[0], static_cast<int64_t>(E));
        }
        EXPECT_EQ(events.unmarked_at, -1);

        mtd_reader_guard rd{mtd_read_partition(part)};
        ASSERT_NE(rd.reader, nullptr);
        std::vector<char> back(3 * E);
        std::string read_err = stderr_of([&] {
            ASSERT_EQ(mtd_read_data(rd.reader, back.data(), back.size()),
                      static_cast<ssize_t>(3 * E));
        });
        EXPECT_EQ(back, data);
        EXPECT_EQ(read_err,
                  c.marked ? "mtd: MEMGETBADBLOCK returned 1 at 0x00004000 (errno=0)\n" : "");
    }
}

TEST_F(Writer, BlockThatCannotBeMarkedBadFailsTheWrite) {
    // Skipping a block the kernel still takes for good would shift every
    // later reader's stream: the write fails instead, and the writer writes
    // nothing more, neither the rest of the data nor at close.
    const int errs[] = {EOPNOTSUPP, EIO};
    for (int e : errs) {
        SCOPED_TRACE(e);
        restart();
        kd::fault_erase(1, 0, -1, EIO);
        kd::fault_markbad(1, e);
        std::string err;
        errno = 0;
        EXPECT_EQ(write(pattern(2 * E + E / 2), &err), -1);
        EXPECT_EQ(errno, e);
        const std::string failed = "mtd: erase failure at 0x00000000 (Input/output error)\n";
        EXPECT_EQ(err, times(ATTEMPTS, failed) + "mtd: skipping write block at 0x00000000\n" +
                           success_at(E) + times(ATTEMPTS, failed) +
                           "mtd: can not mark bad block at 0x00000000 (" +
                           std::string(strerror(e)) + ")\n");
        EXPECT_EQ(kd::write_calls(1), 1u); // the block after it, and nothing more
        EXPECT_EQ(kd::mark_calls(1), 0u);
        errno = 0;
        EXPECT_EQ(write(pattern(E)), -1);
        EXPECT_EQ(errno, e);
        EXPECT_EQ(close(&err), -1);
        EXPECT_EQ(errno, e);
        EXPECT_EQ(err, "");
        EXPECT_EQ(kd::write_calls(1), 1u);
        EXPECT_EQ(block_of(1, 2), std::vector<char>(E, '\xff'));
    }
}

TEST_F(Writer, OnlyWornBlocksAreMarkedBad) {
    // Four blocks of data over eight (seven to reach the end); the listed
    // blocks fail every erase, those of a fault for a while fail that many
    // erases and then work. Blocks given up are marked once a later block
    // took the data and they fail as often once more; a third in a row is no
    // wear, and a flash failing from some block on retires nothing at all.
    // A fault that lasts fewer attempts than a block write makes gives up no
    // block, and one that lasts more but ends before the retest retires none.
    struct {
        const char *what;
        std::vector<uint32_t> failing;
        int err; // 0: the write succeeds
        std::vector<uint32_t> marked;
        std::vector<uint32_t> holding; // the blocks that hold the data, in order
        std::vector<uint32_t> faulty = {};
        int faults = ATTEMPTS - 1; // erases a block of faulty fails
    } cases[] = {
        {"one worn block", {1}, 0, {1}, {0, 2, 3, 4}},
        {"two worn in a row", {1, 2}, 0, {1, 2}, {0, 3, 4, 5}},
        {"three in a row", {1, 2, 3}, EIO, {}, {0}},
        {"brown-out from block 2", {2, 3, 4, 5, 6, 7}, EIO, {}, {0, 1}},
        {"brown-out near the end", {6, 7}, ENOSPC, {}, {0, 1, 2, 3, 4, 5}},
        {"a fault over one block", {}, 0, {}, {0, 1, 2, 3}, {1}},
        {"a fault over two blocks", {}, 0, {}, {0, 1, 2, 3}, {1, 2}},
        {"a fault that outlasts the attempts", {}, 0, {}, {0, 1, 2, 3}, {1}, ATTEMPTS + 3},
        {"two faults that outlast them", {}, 0, {}, {0, 1, 2, 3}, {1, 2}, ATTEMPTS + 1},
        {"a fault behind a worn block", {1}, 0, {1}, {0, 2, 3, 4}, {2}},
        // The faulty block takes the data again, the worn one is given up
        // once more on the next block's way and marked then.
        {"a worn block behind a fault", {2}, 0, {2}, {0, 1, 3, 4}, {1}, ATTEMPTS + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        for (uint32_t b : c.failing)
            kd::fault_erase(1, b, -1, EIO);
        for (uint32_t b : c.faulty)
            kd::fault_erase(1, b, c.faults, EIO);
        const size_t blocks = c.err == ENOSPC ? 7 : 4;
        const std::vector<char> data = pattern(blocks * E, 8);
        std::string err;
        errno = 0;
        ssize_t got = write(data, &err);
        if (c.err == 0) {
            EXPECT_EQ(got, static_cast<ssize_t>(data.size()));
            EXPECT_EQ(close(), 0);
        } else {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(errno, c.err);
            const uint32_t writes = kd::write_calls(1);
            EXPECT_EQ(close(), -1);
            EXPECT_EQ(kd::write_calls(1), writes);
        }
        EXPECT_EQ(bad_blocks(), c.marked);
        EXPECT_EQ(kd::mark_calls(1), c.marked.size());
        for (size_t i = 0; i < c.holding.size(); ++i)
            EXPECT_EQ(block_of(1, c.holding[i]), slice(data, i * E, E)) << "block " << i;
        if (c.err == EIO) {
            EXPECT_NE(err.find("mtd: 3 blocks failed in a row up to 0x"), std::string::npos) << err;
        }
        if (c.failing.empty() && c.faults < ATTEMPTS) {
            EXPECT_EQ(err.find("skipping"), std::string::npos) << err;
        }
    }
}

// Blocks wear out one at a time: one write that finds a third block to
// retire is on a failing chip or supply. The third is left unmarked, the
// write fails there and writes nothing more, and the events say which.
TEST_F(Writer, AWriteMarksTwoBlocksAtMost) {
    restart(small(12));
    for (uint32_t b : {1u, 3u, 5u})
        kd::fault_erase(1, b, -1, EIO);
    const std::vector<char> data = pattern(5 * E, 5);
    std::string err;
    errno = 0;
    EXPECT_EQ(write(data, &err), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(err.find("mtd: marked bad block at 0x0000c000\n"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(success_at(6 * E) +
                              times(ATTEMPTS, "mtd: erase failure at 0x00014000 (Input/output "
                                              "error)\n") +
                              "mtd: block at 0x00014000 not marked bad: this write marked 2 "
                              "already\n"))
        << err;
    EXPECT_EQ(bad_blocks(12), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(kd::mark_calls(1), 2u);
    EXPECT_EQ(writer->events.marked, 2u);
    EXPECT_EQ(writer->events.marked_at[0], static_cast<int64_t>(E));
    EXPECT_EQ(writer->events.marked_at[1], static_cast<int64_t>(3 * E));
    EXPECT_EQ(writer->events.unmarked_at, static_cast<int64_t>(5 * E));
    const uint32_t writes = kd::write_calls(1);
    EXPECT_EQ(write(pattern(E)), -1);
    mtd_write_events events{};
    EXPECT_EQ(close(nullptr, &events), -1);
    EXPECT_EQ(kd::write_calls(1), writes);
    EXPECT_EQ(events.marked, 2u);
    EXPECT_EQ(events.unmarked_at, static_cast<int64_t>(5 * E));

    // The bound is the writer's: the next one may mark again.
    writer = mtd_write_partition(part);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->events.marked, 0u);
    EXPECT_EQ(writer->events.unmarked_at, -1);
    ASSERT_EQ(write(pattern(4 * E, 6)), static_cast<ssize_t>(4 * E));
    EXPECT_EQ(close(nullptr, &events), 0);
    EXPECT_EQ(events.marked, 1u);
    EXPECT_EQ(events.marked_at[0], static_cast<int64_t>(5 * E));
    EXPECT_EQ(bad_blocks(12), (std::vector<uint32_t>{1, 3, 5}));
}

// A supply that dips for up to eight operations (a page programmed, a block
// erased) again and again, in step with the writer, as the lab's power-cut
// emulator makes it: every dip length against periods from one page to ten
// block writes (a block write here is 33 operations). Where a block write
// fits between two dips the data are written, no block is even given up and
// none is marked; where none fits the write fails, and marks none either.
TEST_F(Writer, DipsOfTheSupplyRetireNoBlock) {
    constexpr uint32_t OPS = E / PAGE + 1; // one erase, its pages
    const uint32_t periods[] = {1,       2,       7,           OPS - 1, OPS, OPS + 1,
                                OPS + 7, OPS + 8, OPS + 9,     2 * OPS, 68,  3 * OPS + 5,
                                150,     5 * OPS, 7 * OPS + 3, 10 * OPS};
    const std::vector<char> data = pattern(6 * E + 1000, 11);
    for (uint32_t length = 1; length <= 8; ++length) {
        for (uint32_t every : periods) {
            SCOPED_TRACE(testing::Message() << "dip " << length << " every " << every);
            restart(small(16));
            kd::fault_dip(1, length, every);
            const bool fits = every >= length + OPS;
            std::string err;
            errno = 0;
            const ssize_t got = write(data, &err);
            mtd_write_events events{};
            const int closed = close(nullptr, &events);
            const uint32_t dipped = kd::dip_failed(1);
            kd::fault_dip(1, 0);
            EXPECT_EQ(kd::mark_calls(1), 0u) << err;
            EXPECT_EQ(events.marked, 0u);
            EXPECT_EQ(events.unmarked_at, -1);
            if (!fits) {
                EXPECT_EQ(got == -1 || closed == -1, true);
                EXPECT_NE(err.find("mtd: 3 blocks failed in a row"), std::string::npos) << err;
                continue;
            }
            EXPECT_EQ(got, static_cast<ssize_t>(data.size()));
            EXPECT_EQ(closed, 0);
            EXPECT_EQ(err.find("skipping"), std::string::npos) << err;
            EXPECT_GT(dipped, 0u);
            mtd_reader_guard rd{mtd_read_partition(part)};
            ASSERT_NE(rd.reader, nullptr);
            std::vector<char> back(data.size());
            ASSERT_EQ(mtd_read_data(rd.reader, back.data(), back.size()),
                      static_cast<ssize_t>(back.size()));
            EXPECT_EQ(back, data);
        }
    }
}

// A worn block under a dipping supply is still found out and marked, alone.
TEST_F(Writer, AWornBlockUnderDipsIsMarkedAlone) {
    constexpr uint32_t OPS = E / PAGE + 1;
    for (uint32_t every : {OPS + 8, 2 * OPS + 1, 150u}) {
        SCOPED_TRACE(every);
        restart(small(16));
        kd::fault_erase(1, 2, -1, EIO);
        kd::fault_dip(1, 8, every);
        const std::vector<char> data = pattern(5 * E, 12);
        ASSERT_EQ(write(data), static_cast<ssize_t>(data.size()));
        mtd_write_events events{};
        ASSERT_EQ(close(nullptr, &events), 0);
        kd::fault_dip(1, 0);
        EXPECT_EQ(bad_blocks(16), std::vector<uint32_t>{2});
        EXPECT_EQ(events.marked, 1u);
        EXPECT_EQ(events.marked_at[0], static_cast<int64_t>(2 * E));
        mtd_reader_guard rd{mtd_read_partition(part)};
        ASSERT_NE(rd.reader, nullptr);
        std::vector<char> back(data.size());
        std::string read_err = stderr_of([&] {
            ASSERT_EQ(mtd_read_data(rd.reader, back.data(), back.size()),
                      static_cast<ssize_t>(back.size()));
        });
        EXPECT_EQ(back, data);
    }
}

TEST_F(Writer, CloseAfterARefusedMarkWritesNothingMore) {
    // The refused mark fails the block write of a full buffer: close must not
    // write that buffer into the next block as if the refused one were fine.
    kd::fault_write(1, 0, -1, EIO);
    kd::fault_markbad(1, EIO);
    const std::vector<char> data = pattern(E + E / 2, 6);
    ASSERT_EQ(write(slice(data, 0, E / 2)), static_cast<ssize_t>(E / 2));
    errno = 0;
    EXPECT_EQ(write(slice(data, E / 2, E)), -1);
    EXPECT_EQ(errno, EIO);
    const uint32_t writes = kd::write_calls(1);
    const std::vector<uint8_t> before = kd::flash(1);
    std::string err;
    errno = 0;
    EXPECT_EQ(close(&err), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(err, "");
    EXPECT_EQ(kd::write_calls(1), writes);
    EXPECT_EQ(kd::flash(1), before);
    EXPECT_EQ(block_of(1, 2), std::vector<char>(E, '\xff'));
    EXPECT_FALSE(kd::is_bad(1, 0));
}

TEST_F(Writer, EveryAttemptFailingTheErase) {
    kd::fault_erase(1, 0, -1, EIO);
    std::string err;
    ASSERT_EQ(write(pattern(E), &err), static_cast<ssize_t>(E));
    const std::string failed = "mtd: erase failure at 0x00000000 (Input/output error)\n";
    EXPECT_EQ(err, times(ATTEMPTS, failed) + "mtd: skipping write block at 0x00000000\n" +
                       success_at(E) + times(ATTEMPTS, failed) +
                       "mtd: marked bad block at 0x00000000\n");
    EXPECT_EQ(kd::write_calls(1), 1u); // no write into a block that was not erased
    EXPECT_TRUE(kd::is_bad(1, 0));
}

TEST_F(Writer, BadBlockQueryFailure) {
    // No bad-block support: written block after block.
    kd::fault_badblock_query(1, EOPNOTSUPP);
    std::vector<char> data = pattern(BLOCKS * E);
    std::string err;
    ASSERT_EQ(write(data, &err), static_cast<ssize_t>(data.size()));
    std::string expected;
    for (uint32_t b = 0; b < BLOCKS; ++b)
        expected += success_at(b * E);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(std::vector<uint8_t>(kd::flash(1)), std::vector<uint8_t>(data.begin(), data.end()));

    // Any other failure of the query: every block is taken for bad.
    restart(small(2));
    kd::fault_badblock_query(1, EIO);
    errno = 0;
    EXPECT_EQ(write(pattern(E), &err), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(err, "mtd: not writing bad block at 0x00000000 (ret -1 errno 5)\n"
                   "mtd: not writing bad block at 0x00004000 (ret -1 errno 5)\n");
    EXPECT_EQ(kd::write_calls(1), 0u);
}

TEST_F(Writer, PartitionThatFillsUp) {
    restart(small(3));
    kd::mark_bad(1, 2);
    std::vector<char> data = pattern(2 * E);
    ASSERT_EQ(write(data), static_cast<ssize_t>(2 * E));
    std::string err;
    errno = 0;
    EXPECT_EQ(write(pattern(E), &err), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(err, "mtd: not writing bad block at 0x00008000 (ret 1 errno 0)\n");
    EXPECT_EQ(writer->stored, 0u);
    // a full writer takes nothing more, and close writes nothing
    errno = 0;
    EXPECT_EQ(write(pattern(10)), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(writer->stored, 0u);
    errno = 0;
    EXPECT_EQ(close(&err), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(block_of(1, 0), slice(data, 0, E));
    EXPECT_EQ(block_of(1, 1), slice(data, E, E));

    // A buffer completed by a call stays full when its block finds no room.
    restart(small(3));
    kd::mark_bad(1, 2);
    ASSERT_EQ(write(data), static_cast<ssize_t>(2 * E));
    ASSERT_EQ(write(pattern(E / 2)), static_cast<ssize_t>(E / 2));
    errno = 0;
    EXPECT_EQ(write(pattern(E / 2)), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(writer->stored, E);
    EXPECT_EQ(close(), -1);

    // A partial block that finds no room fails at close.
    restart(small(1));
    ASSERT_EQ(write(pattern(E)), static_cast<ssize_t>(E));
    ASSERT_EQ(write(pattern(5)), 5);
    errno = 0;
    EXPECT_EQ(close(), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(Writer, FirstBlockBadAndLastBlockUsable) {
    restart(small(2));
    kd::mark_bad(1, 0);
    std::vector<char> data = pattern(E);
    ASSERT_EQ(write(data), static_cast<ssize_t>(E));
    EXPECT_EQ(block_of(1, 1), data);
    EXPECT_EQ(close(), 0);
}

TEST_F(Writer, PositionThatCannotBeTaken) {
    // The first lseek of a block write is the position query.
    kd::fault_seek(1, 1, EIO);
    errno = 0;
    EXPECT_EQ(write(pattern(E)), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kd::write_calls(1), 0u);

    // A failed block write keeps a full buffer, but the writer writes
    // nothing more: not at close either.
    restart();
    std::vector<char> data = pattern(E);
    ASSERT_EQ(write(slice(data, 0, E / 2)), static_cast<ssize_t>(E / 2));
    kd::fault_seek(1, 1, EIO);
    EXPECT_EQ(write(slice(data, E / 2, E / 2)), -1);
    EXPECT_EQ(writer->stored, E);
    errno = 0;
    EXPECT_EQ(close(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kd::write_calls(1), 0u);

    // The position query of mtd_erase_blocks and close.
    restart();
    kd::fault_seek(1, 1, EIO);
    errno = 0;
    EXPECT_EQ(mtd_erase_blocks(writer, 1), -1);
    EXPECT_EQ(errno, EIO);
    kd::fault_seek(1, 1, EIO);
    EXPECT_EQ(close(), -1);
}

TEST_F(Writer, CloseFailureStillReleasesEverything) {
    kd::mark_bad(1, 0);
    ASSERT_EQ(write(pattern(E + 3)), static_cast<ssize_t>(E + 3)); // a partial buffer
    kd::fault_close(1, EIO);
    errno = 0;
    EXPECT_EQ(close(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kd::open_descriptors(), 0u); // and the sanitizers see no leak
}

TEST_F(Writer, OpenFailuresLeaveNothing) {
    mtd_write_close(writer);
    writer = nullptr;
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        if (step < 3)
            kd::fail_alloc(step);
        else
            kd::fail_open("/dev/mtd1", EACCES);
        EXPECT_EQ(mtd_write_partition(part), nullptr);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
    kd::fail_alloc(0);
}

TEST_F(Writer, EraseBlocks) {
    // Erased blocks are found with programmed bytes beforehand.
    for (uint32_t b = 0; b < BLOCKS; ++b)
        kd::program(1, b * E, "x", 1);
    kd::mark_bad(1, 5);
    kd::fault_erase(1, 6, 1, EIO);
    std::vector<char> data = pattern(E + 100);
    ASSERT_EQ(write(data), static_cast<ssize_t>(data.size()));
    std::string err;
    off_t end = 0;
    err = stderr_of([&] { end = mtd_erase_blocks(writer, -1); });
    EXPECT_EQ(end, static_cast<off_t>(BLOCKS * E));
    EXPECT_EQ(err, success_at(E) + "mtd: not erasing bad block at 0x00014000\n" +
                       "mtd: erase failure at 0x00018000\n");
    EXPECT_EQ(block_of(1, 1), slice(data, E, 100) + zeros(E - 100));
    for (uint32_t b : {2u, 3u, 4u, 7u})
        EXPECT_EQ(block_of(1, b), std::vector<char>(E, '\xff')) << b;
    EXPECT_EQ(kd::flash(1)[5 * E], 'x');
    EXPECT_EQ(kd::flash(1)[6 * E], 'x');
    EXPECT_EQ(writer->stored, 0u);
    // the descriptor stays where the last block write left it
    EXPECT_EQ(mtd_erase_blocks(writer, 0), static_cast<off_t>(2 * E));
}

TEST_F(Writer, EraseBlocksCounts) {
    struct row {
        int blocks;
        off_t result;
        int err;
    } rows[] = {{0, 0, 0}, {3, 3 * E, 0}, {BLOCKS, BLOCKS * E, 0}, {BLOCKS + 1, -1, ENOSPC}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.blocks);
        restart();
        kd::program(1, 0, "x", 1);
        kd::program(1, (BLOCKS - 1) * E, "x", 1);
        errno = 0;
        EXPECT_EQ(mtd_erase_blocks(writer, r.blocks), r.result);
        if (r.result < 0) {
            EXPECT_EQ(errno, r.err);
        }
        uint32_t erased = r.result < 0 ? 0 : static_cast<uint32_t>(r.result / E);
        for (uint32_t b = 0; b < BLOCKS; ++b)
            EXPECT_EQ(kd::erase_count(1, b), b < erased ? 1u : 0u) << b;
    }
}

TEST_F(Writer, EraseBlocksWithAPartialBufferThatFindsNoRoom) {
    restart(small(2));
    ASSERT_EQ(write(pattern(E)), static_cast<ssize_t>(E));
    ASSERT_EQ(write(pattern(1)), 1);
    kd::mark_bad(1, 1);
    std::string err;
    off_t result = 0;
    err = stderr_of([&] { result = mtd_erase_blocks(writer, -1); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(close(), -1);
}

TEST_F(Writer, EraseBlocksWhenTheQueryFails) {
    kd::fault_badblock_query(1, EIO);
    kd::program(1, 0, "x", 1);
    std::string err = stderr_of([&] { EXPECT_EQ(mtd_erase_blocks(writer, 1), E); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(kd::erase_count(1, 0), 1u);
}

TEST_F(Writer, ManyBadBlocksInARowArePassedOver) {
    restart(small(12));
    for (uint32_t b = 0; b < 8; ++b)
        kd::mark_bad(1, b);
    std::vector<char> data = pattern(E);
    ASSERT_EQ(write(data), static_cast<ssize_t>(E));
    EXPECT_EQ(block_of(1, 8), data);
    EXPECT_EQ(kd::write_calls(1), 1u);
}

// The writer keeps no list of the blocks it passed over: bad blocks and
// blocks given up cost no memory, so no flashing fails on it. The scratch
// block of the read-back is the one allocation of a block write.
TEST_F(Writer, BlocksPassedOverCostNoMemory) {
    kd::mark_bad(1, 0);
    kd::fault_erase(1, 1, -1, EIO);
    std::vector<char> data = pattern(2 * E);
    const uint32_t before = kd::alloc_calls();
    ASSERT_EQ(write(data), static_cast<ssize_t>(2 * E));
    EXPECT_EQ(kd::alloc_calls() - before, 2u) << "one scratch block for each of the two writes";
    EXPECT_TRUE(kd::is_bad(1, 1));
    EXPECT_EQ(block_of(1, 2), slice(data, 0, E));
    EXPECT_EQ(block_of(1, 3), slice(data, E, E));
}

TEST_F(Writer, ScratchBlockThatCannotBeAllocated) {
    kd::fail_alloc(1);
    errno = 0;
    EXPECT_EQ(write(pattern(E)), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(writer->stored, 0u);
    EXPECT_EQ(kd::write_calls(1), 0u);
}

TEST_F(Writer, ReaderSeesWhatTheWriterWrote) {
    kd::mark_bad(1, 1);
    std::vector<char> data = pattern(2 * E + 77, 3);
    ASSERT_EQ(write(data), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(), 0);
    mtd_reader *reader = mtd_read_partition(part);
    ASSERT_NE(reader, nullptr);
    std::vector<char> back(data.size());
    std::string err =
        stderr_of([&] { EXPECT_EQ(mtd_read_data(reader, back.data(), back.size()), 2 * E + 77); });
    EXPECT_EQ(back, data);
    EXPECT_EQ(err, "mtd: MEMGETBADBLOCK returned 1 at 0x00004000 (errno=0)\n");
    mtd_read_close(reader);
}

} // namespace
