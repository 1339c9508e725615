// The partition reader: one stream of the good blocks, skipping bad,
// unreadable and uncorrectable ones.
#include "flash_util.h"

#include <cerrno>
#include <cstring>

using namespace flash_test;

namespace {

// Each test starts with partition "firmware" on device 2, programmed with known bytes, and one
// open reader on it. With small() the device has eight blocks of 0x4000 bytes, so block 1 starts
// at 0x00004000 and block 7 at 0x0001c000, the offsets seen in the expected messages. A test that
// closes the reader itself must either call setup() again or set the pointer to null, because
// TearDown closes whatever is left in it.
struct Reader : kd::machine {
    const mtd_partition *part = nullptr;
    mtd_reader *reader = nullptr;
    std::vector<char> content; // the whole device, block b holds pattern seed b

    void SetUp() override {
        kd::machine::SetUp();
        setup(small());
    }
    // Tests that loop over cases call this again after closing the old reader and resetting the
    // machine. It overwrites the reader pointer without closing it, so the close has to come
    // first.
    void setup(kd::geometry g) {
        part = scanned(2, "firmware", g);
        ASSERT_NE(part, nullptr);
        content.clear();
        for (uint32_t b = 0; b < g.size / g.erase_size; ++b) {
            // Seeds start at 1, so block 0 is filled from seed 1 and block 7 from seed 8. The
            // different seeds let a comparison tell which block the bytes came from.
            std::vector<char> block = pattern(g.erase_size, b + 1);
            kd::program(2, b * g.erase_size, block.data(), block.size());
            content.insert(content.end(), block.begin(), block.end());
        }
        reader = mtd_read_partition(part);
        ASSERT_NE(reader, nullptr);
    }
    void TearDown() override {
        // The close comes before the descriptor count, which must be zero, and both come before
        // the base class takes the machine down.
        if (reader != nullptr)
            mtd_read_close(reader);
        EXPECT_EQ(kd::open_descriptors(), 0u);
        kd::machine::TearDown();
    }
    // Taken from the copy in memory, not from the device, so it gives the expected bytes even
    // after a fault was set on that block.
    std::vector<char> block(uint32_t b) { return slice(content, b * E, E); }
    // Reads len bytes; the result and the bytes, with stderr captured.
    ssize_t read(size_t len, std::vector<char> *out, std::string *err = nullptr) {
        out->assign(len, 0);
        ssize_t got = 0;
        // Tests look at errno after this helper returns, so it relies on the capture leaving errno
        // as mtd_read_data set it.
        std::string text = stderr_of([&] { got = mtd_read_data(reader, out->data(), len); });
        if (err != nullptr)
            *err = text;
        return got;
    }
};

// Spells out the stream expected when blocks are skipped: the parts follow each other with no gap
// where the skipped block was.
std::vector<char> join(std::initializer_list<std::vector<char>> parts) {
    std::vector<char> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The consumed field counts the bytes already handed out from the one-block buffer. After one byte
// it is 1 and the other E - 1 bytes cost no device read. At E the buffer is used up, so the next
// three bytes need a second device read.
TEST_F(Reader, OneByteFillsTheBufferAndTheRestComesFromIt) {
    std::vector<char> got;
    ASSERT_EQ(read(1, &got), 1);
    EXPECT_EQ(got, slice(content, 0, 1));
    EXPECT_EQ(kd::read_calls(2), 1u);
    EXPECT_EQ(reader->consumed, 1u);
    ASSERT_EQ(read(E - 1, &got), static_cast<ssize_t>(E - 1));
    EXPECT_EQ(got, slice(content, 1, E - 1));
    EXPECT_EQ(kd::read_calls(2), 1u);
    EXPECT_EQ(reader->consumed, E);
    ASSERT_EQ(read(3, &got), 3);
    EXPECT_EQ(got, slice(content, E, 3));
    EXPECT_EQ(kd::read_calls(2), 2u);
}

TEST_F(Reader, RequestSizesAgainstTheBuffer) {
    struct row {
        const char *what;
        size_t len;
        // A consumed value of E means that the buffer holds nothing to hand out, which is also the
        // state of a new reader, as the "zero" row shows. Whole blocks go past the buffer and
        // leave it at E. For one and a half blocks the first is read straight and the second into
        // the buffer, of which 0x2000 bytes are used.
        uint32_t device_reads, consumed_after;
    } rows[] = {
        {"zero", 0, 0, E},
        {"one block straight", E, 1, E},
        {"two blocks straight", 2 * E, 2, E},
        {"one and a half", E + E / 2, 2, E / 2},
        {"whole partition", BLOCKS * E, BLOCKS, E},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mtd_read_close(reader);
        kd::reset();
        setup(small());
        std::vector<char> got;
        ASSERT_EQ(read(r.len, &got), static_cast<ssize_t>(r.len));
        EXPECT_EQ(got, slice(content, 0, r.len));
        EXPECT_EQ(kd::read_calls(2), r.device_reads);
        EXPECT_EQ(reader->consumed, r.consumed_after);
    }
}

TEST_F(Reader, SmallReadsInARowCrossBlocks) {
    std::vector<char> all, got;
    // The first three lengths add up to 16384, exactly one block, and so do the next two. The last
    // 3 bytes open a third block, hence three device reads for six requests.
    for (size_t len : {100u, 5000u, 11284u, 1u, 16383u, 3u}) {
        ASSERT_EQ(read(len, &got), static_cast<ssize_t>(len));
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(all, slice(content, 0, all.size()));
    EXPECT_EQ(kd::read_calls(2), 3u);
}

// The request is for two blocks of data, not for a range of the device: with block 1 bad, block 2
// fills its place and the caller still gets the full length.
TEST_F(Reader, SkipsABadBlockWithOneMessage) {
    kd::mark_bad(2, 1);
    std::vector<char> got;
    std::string err;
    ASSERT_EQ(read(2 * E, &got, &err), static_cast<ssize_t>(2 * E));
    EXPECT_EQ(got, join({block(0), block(2)}));
    EXPECT_EQ(err, "mtd: MEMGETBADBLOCK returned 1 at 0x00004000 (errno=0)\n");
    // asked about before it is read: a block marked bad is never read
    EXPECT_EQ(kd::block_reads(2, 1), 0u);
    // the kernel's own mark: passed over, not counted as a fault
    EXPECT_EQ(reader->unreadable, 0u);
}

TEST_F(Reader, ABadBlockOfJunkIsNeitherReadNorCounted) {
    // A factory-bad block may hold anything; reading it would fail its ECC.
    kd::mark_bad(2, 1);
    kd::fault_read(2, 1, -1, EIO);
    kd::fault_ecc_failed(2, 1, -1);
    std::vector<char> got;
    std::string err;
    // Two blocks and 10 bytes make the stream go past the bad block, through block 2 and into the
    // buffered block 3. The ECC count of zero below confirms that the junk was never touched.
    ASSERT_EQ(read(2 * E + 10, &got, &err), static_cast<ssize_t>(2 * E + 10));
    EXPECT_EQ(got, join({block(0), block(2), slice(content, 3 * E, 10)}));
    EXPECT_EQ(err, "mtd: MEMGETBADBLOCK returned 1 at 0x00004000 (errno=0)\n");
    EXPECT_EQ(kd::block_reads(2, 1), 0u);
    EXPECT_EQ(kd::ecc_failed(2), 0u);
    EXPECT_EQ(reader->unreadable, 0u);
}

struct skip_case {
    const char *what;
    void (*fault)();
    // Null marks the case where no further block can be delivered; the loop then builds the
    // expected messages itself.
    const char *message;
};

// Each fault hits block 1 after block 0 was read, and the reader must deliver block 2 instead,
// with one message and one count in unreadable. The seek fault set with 2 makes the reader skip
// the block, while the one set with 1 in PositionThatCannotBeTakenFailsTheRead ends the whole
// read.
TEST_F(Reader, SkipsUnreadableAndUncorrectableBlocks) {
    const skip_case cases[] = {
        {"read fails", [] { kd::fault_read(2, 1, 1, EIO); },
         "mtd: read error at 0x00004000 (Input/output error)\n"},
        {"uncorrectable", [] { kd::fault_ecc_failed(2, 1, 1); },
         "mtd: ECC errors (0 soft, 1 hard) at 0x00004000\n"},
        {"corrected and uncorrectable",
         [] {
             kd::fault_ecc_failed(2, 1, 1);
             kd::fault_ecc_corrected(2, 1, 1);
         },
         "mtd: ECC errors (1 soft, 1 hard) at 0x00004000\n"},
        {"query fails", [] { kd::fault_badblock_query(2, EIO); }, nullptr},
        {"seek to the block fails", [] { kd::fault_seek(2, 2, EINVAL); },
         "mtd: read error at 0x00004000 (Invalid argument)\n"},
    };
    for (const skip_case &c : cases) {
        SCOPED_TRACE(c.what);
        mtd_read_close(reader);
        kd::reset();
        setup(small());
        std::vector<char> got;
        std::string err;
        // block 0 read first, so the fault on block 1 meets an ECC baseline
        ASSERT_EQ(read(E, &got), static_cast<ssize_t>(E));
        c.fault();
        ssize_t result = read(E, &got, &err);
        if (c.message == nullptr) {
            // a failed bad-block query rejects every block
            EXPECT_EQ(result, -1);
            // The reader tries the blocks one after another until the partition ends, so the
            // caller sees ENOSPC and not the EIO of the query. Blocks 1 to 7 give seven messages
            // and an unreadable count of 7. Unlike a block marked bad, a block whose query fails
            // is counted.
            EXPECT_EQ(errno, ENOSPC);
            std::string expected;
            for (uint32_t b = 1; b < BLOCKS; ++b) {
                char line[100];
                snprintf(line, sizeof line, "mtd: MEMGETBADBLOCK returned -1 at 0x%08x (errno=5)\n",
                         b * E);
                expected += line;
            }
            EXPECT_EQ(err, expected);
            EXPECT_EQ(reader->unreadable, BLOCKS - 1);
            continue;
        }
        ASSERT_EQ(result, static_cast<ssize_t>(E));
        EXPECT_EQ(got, block(2));
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(reader->unreadable, 1u);
        // the baseline was renewed: the next block needs no message
        ASSERT_EQ(read(E, &got, &err), static_cast<ssize_t>(E));
        EXPECT_EQ(got, block(3));
        EXPECT_EQ(err, "");
    }
}

// The error code decides: EOPNOTSUPP from the query means the flash has no bad-block marks and the
// blocks are read, without a message. With EIO, as in the "query fails" case above, the blocks are
// rejected.
TEST_F(Reader, FlashWithoutBadBlockSupportIsReadWhole) {
    // The writer writes such flash block after block; the reader takes it so.
    kd::fault_badblock_query(2, EOPNOTSUPP);
    std::vector<char> got;
    std::string err;
    ASSERT_EQ(read(BLOCKS * E, &got, &err), static_cast<ssize_t>(BLOCKS * E));
    EXPECT_EQ(got, content);
    EXPECT_EQ(err, "");
}

TEST_F(Reader, CorrectedErrorsAloneAreAccepted) {
    kd::fault_ecc_corrected(2, 0, 1);
    std::vector<char> got;
    std::string err;
    ASSERT_EQ(read(E, &got, &err), static_cast<ssize_t>(E));
    EXPECT_EQ(got, block(0));
    EXPECT_EQ(err, "");
    // Shows that the correction really happened during the read, so the empty message above is the
    // reader's choice and not a fault that never fired.
    EXPECT_EQ(kd::ecc_corrected(2), 1u);
}

TEST_F(Reader, PartitionEnd) {
    std::vector<char> got;
    std::string err;
    // the last block, ending exactly at the partition's end, can be read
    ASSERT_EQ(mtd_read_skip_to(reader, (BLOCKS - 1) * E), static_cast<off_t>((BLOCKS - 1) * E));
    ASSERT_EQ(read(E, &got, &err), static_cast<ssize_t>(E));
    EXPECT_EQ(got, block(BLOCKS - 1));
    // and nothing follows
    errno = 0;
    EXPECT_EQ(read(1, &got, &err), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(err, "");
    // a last block that is bad fails the read that needs it
    kd::mark_bad(2, BLOCKS - 1);
    // Block 6 is good but block 7 is bad, so only one of the two blocks asked for exists. The
    // result is -1 and not a short count of E.
    ASSERT_EQ(mtd_read_skip_to(reader, (BLOCKS - 2) * E), static_cast<off_t>((BLOCKS - 2) * E));
    // Clears the ENOSPC left by the earlier failure, which would otherwise satisfy the check
    // below.
    errno = 0;
    EXPECT_EQ(read(2 * E, &got, &err), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(err, "mtd: MEMGETBADBLOCK returned 1 at 0x0001c000 (errno=0)\n");
    // the reader stays usable
    ASSERT_EQ(mtd_read_skip_to(reader, 0), 0);
    // Getting block 0 from its first byte also shows that the failed reads left no bytes in the
    // buffer, since those would be handed out first.
    ASSERT_EQ(read(E, &got), static_cast<ssize_t>(E));
    EXPECT_EQ(got, block(0));
}

TEST_F(Reader, PartitionSmallerThanItsDevice) {
    // The table's size is the limit, not the device's.
    mtd_read_close(reader);
    // Set to null so that a failed assertion before the reopening does not make TearDown close the
    // reader twice.
    reader = nullptr;
    kd::reset();
    kd::add_mtd(2, "firmware", small());
    // The table gives 0x8000 bytes, two blocks, while the device has eight. Reading two blocks
    // works and the next byte fails with ENOSPC.
    kd::set_file("/proc/mtd", "mtd2: 00008000 00004000 \"firmware\"\n");
    ASSERT_EQ(mtd_scan_partitions(), 1);
    reader = mtd_read_partition(mtd_find_partition_by_name("firmware"));
    ASSERT_NE(reader, nullptr);
    std::vector<char> got;
    ASSERT_EQ(read(2 * E, &got), static_cast<ssize_t>(2 * E));
    errno = 0;
    EXPECT_EQ(read(1, &got), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(Reader, EccStatsFailure) {
    struct row {
        // Number of ECCGETSTATS calls that succeed before the failing one. The reader asks once
        // for a baseline and again after reading the block; without either answer it cannot judge
        // the data, so the read ends with -1 and the block is not skipped.
        int after;
        const char *what;
    } rows[] = {{0, "baseline"}, {1, "after the read"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mtd_read_close(reader);
        kd::reset();
        setup(small());
        kd::fault_eccgetstats(2, r.after, EIO);
        std::vector<char> got;
        std::string err;
        errno = 0;
        EXPECT_EQ(read(10, &got, &err), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(err, "mtd: ECCGETSTATS error (Input/output error)\n");
    }
}

// The reader needs its current position before it can ask about a block. If that fails there is no
// block to skip, so the call returns the error without a message and without reading.
TEST_F(Reader, PositionThatCannotBeTakenFailsTheRead) {
    kd::fault_seek(2, 1, EIO);
    std::vector<char> got;
    std::string err;
    errno = 0;
    EXPECT_EQ(read(E, &got, &err), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(err, "");
    EXPECT_EQ(kd::read_calls(2), 0u);
}

// A skip moves only the device position. After 10 bytes the buffer still holds 16374 bytes of
// block 0; the next read of 16384 bytes returns those first and then 10 bytes from block 5.
TEST_F(Reader, SkipToKeepsTheBufferedTail) {
    std::vector<char> got;
    ASSERT_EQ(read(10, &got), 10);
    EXPECT_EQ(mtd_read_skip_to(reader, 5 * E), static_cast<off_t>(5 * E));
    ASSERT_EQ(read(E, &got), static_cast<ssize_t>(E));
    EXPECT_EQ(got, join({slice(content, 10, E - 10), slice(content, 5 * E, 10)}));
    errno = 0;
    EXPECT_EQ(mtd_read_skip_to(reader, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    // One byte past the end is refused, as is a negative offset.
    EXPECT_EQ(mtd_read_skip_to(reader, static_cast<int32_t>(BLOCKS * E + 1)), -1);
}

TEST_F(Reader, OpenFailuresLeaveNothing) {
    mtd_read_close(reader);
    reader = nullptr;
    // Steps 1 and 2 fail the first and second allocation, step 3 the opening of the device. The
    // fixture's own reader is closed beforehand, so a descriptor count of zero means the failed
    // open released what it had taken.
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        if (step < 3)
            kd::fail_alloc(step);
        else
            kd::fail_open("/dev/mtd2", EACCES);
        EXPECT_EQ(mtd_read_partition(part), nullptr);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
    kd::fail_alloc(0);
}

TEST_F(Reader, CloseReleasesTheDevice) {
    EXPECT_EQ(kd::open_descriptors(), 1u);
    mtd_read_close(reader);
    reader = nullptr;
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

// The first reader goes past block 0, yet the second starts at byte 0: position and buffer belong
// to the reader, not to the partition. The second must be closed here because TearDown knows only
// the first and expects no open descriptors.
TEST_F(Reader, ManyReadersOnOnePartition) {
    mtd_reader *second = mtd_read_partition(part);
    ASSERT_NE(second, nullptr);
    std::vector<char> a(E + 3), b(7);
    ASSERT_EQ(mtd_read_data(reader, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ASSERT_EQ(mtd_read_data(second, b.data(), b.size()), 7);
    EXPECT_EQ(b, slice(content, 0, 7));
    mtd_read_close(second);
}

} // namespace
