// The flash layer on the lab's NAND: the same cases run over the kernel
// double on the host and over nandsim behind the real kernel on the lab
// device. Contents are prepared and checked through the backend (backend.h),
// never through the code under test; where the two sides disagree, the
// double is wrong.
#include "backend.h"
#include "capture.h"
#include "flash/mtdutils.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace contract;

namespace {

// One erase block, the unit in which bad blocks are skipped and expected offsets are built. It is
// 128 KiB on the lab's chip, so block 2 begins at 2 * E = 0x40000.
constexpr uint32_t E = ERASE_SIZE;
using bytes = std::vector<uint8_t>;

// Recognisable data: byte i is a function of i and seed.
bytes pattern(size_t len, unsigned seed) {
    // i * 13 alone comes round every 256 bytes and would make all pages alike. The term i >> 11,
    // the number of the 2 KiB page, shifts every page by 7 more, so a page put in the wrong place
    // shows. With seed 7, byte 0 is 707 & 0xFF = 195 and byte 2048 is 202. The data comes round
    // after 256 pages, which is four blocks.
    bytes data(len);
    for (size_t i = 0; i < len; ++i)
        data[i] = static_cast<uint8_t>((i * 13 + seed * 101 + (i >> 11) * 7) & 0xFF);
    return data;
}

bytes filled(size_t len, uint8_t value) {
    // Parentheses pick the constructor of len copies of value; braces would ask for a list made of
    // the two numbers.
    return bytes(len, value);
}

bytes slice(const bytes &data, size_t from, size_t len) {
    // A copy, without a range check: from + len must not go past the end of data.
    return bytes(data.begin() + static_cast<ptrdiff_t>(from),
                 data.begin() + static_cast<ptrdiff_t>(from + len));
}

bytes operator+(bytes a, const bytes &b) {
    // a is the function's own copy, so both operands stay as they were and sums can be chained to
    // spell out a run of blocks.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts at 255 characters and ends the text with a zero byte, so a longer message
    // would come back shortened rather than overrun the buffer.
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

std::string wrote_at(uint32_t pos) {
    // Hexadecimal without prefix or leading zeros: block 1 gives "20000". The cases compare whole
    // captured texts, so a changed letter in the flash layer's message fails them.
    return format("mtd: successfully wrote block at %x\n", pos);
}
std::string not_writing_bad(uint32_t pos) {
    // Eight digits here, unlike the line for a written block: block 2 gives "0x00040000". The 1 is
    // the query's answer for a bad block, and errno 0 says that the query itself did not fail.
    return format("mtd: not writing bad block at 0x%08x (ret 1 errno 0)\n", pos);
}
std::string reader_skips_bad(uint32_t pos) {
    return format("mtd: MEMGETBADBLOCK returned 1 at 0x%08x (errno=0)\n", pos);
}

const lab_partition &layout_of(int index) {
    // The reference leads into a constant table and stays good for the whole run. An index the
    // table lacks gets entry 0, the whole chip, which is mounted, so callers must pass an index
    // from the table.
    for (const lab_partition &p : LAB_PARTITIONS)
        if (p.index == index)
            return p;
    return LAB_PARTITIONS[0];
}

std::string device_path(const char *pattern_text, int index) {
    return format(pattern_text, index);
}

struct Contract : ::testing::Test {
    uint32_t descriptors = 0;

    void SetUp() override {
        // The device has to stand before the scan can find partitions on it. Descriptors are
        // counted before the scan, so that one the scan left open is caught too. If the scan's
        // assertion fails, the case's body is skipped, but TearDown still runs.
        backend_start();
        descriptors = backend_open_descriptors();
        ASSERT_EQ(mtd_scan_partitions(), static_cast<int>(std::size(LAB_PARTITIONS)))
            << "on the " << backend_name();
    }
    void TearDown() override {
        // Counted before backend_finish, while the device is still as the case left it. A case
        // therefore has to close its readers, writers and descriptors itself.
        EXPECT_EQ(backend_open_descriptors(), descriptors) << "a descriptor was left open";
        backend_finish();
    }

    static const mtd_partition *part(int index) {
        // The expectation records a missing partition but does not stop the case, so the null
        // pointer goes on to the caller.
        const mtd_partition *p = mtd_find_partition_by_name(layout_of(index).name);
        EXPECT_NE(p, nullptr) << layout_of(index).name;
        return p;
    }
    static bytes block(int index, uint32_t b) { return backend_raw_read(index, b * E, E); }

    // Reads len bytes through a new reader in pieces of the given sizes
    // (the last one repeated), collecting the reader's diagnostics.
    static bytes read_stream(int index, size_t len, const std::vector<size_t> &pieces,
                             std::string *err) {
        // Filled with zeros first; whatever a failed read does not reach stays zero, and the
        // comparison with the expected data then fails as well.
        bytes out(len);
        *err = stderr_of([&] {
            // ASSERT macros return from the function they stand in, which must return void. Inside
            // the lambda they are allowed, but they end the lambda alone, and read_stream still
            // returns.
            mtd_reader *reader = mtd_read_partition(part(index));
            ASSERT_NE(reader, nullptr);
            size_t done = 0;
            for (size_t i = 0; done < len; ++i) {
                // pieces must not be empty, as size() - 1 would wrap, nor hold a zero that is
                // repeated, as done would stand still. The last piece is cut to what is left: 4 *
                // E in pieces of E / 2 + 1 makes seven of 65537 bytes and one of 65529.
                size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], len - done);
                ASSERT_EQ(mtd_read_data(reader, reinterpret_cast<char *>(out.data() + done), n),
                          static_cast<ssize_t>(n))
                    << "at " << done << ": " << strerror(errno);
                done += n;
            }
            mtd_read_close(reader);
        });
        return out;
    }

    // Writes data through a writer in pieces of the given sizes (the last one
    // repeated). Returns the writer, still open.
    static mtd_writer *write_stream(int index, const bytes &data, const std::vector<size_t> &pieces,
                                    std::string *err) {
        // Declared outside the lambda so that it outlives the capture. It stays null when the
        // writer cannot be opened, which callers check before they use it; otherwise the caller
        // has to close it.
        mtd_writer *writer = nullptr;
        *err = stderr_of([&] {
            writer = mtd_write_partition(part(index));
            ASSERT_NE(writer, nullptr);
            size_t done = 0;
            for (size_t i = 0; done < data.size(); ++i) {
                // The same plan of pieces as in read_stream, with the same demands on it. A piece
                // counts as written once the writer has taken it, even if its bytes still wait for
                // a full block.
                size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], data.size() - done);
                ASSERT_EQ(
                    mtd_write_data(writer, reinterpret_cast<const char *>(data.data() + done), n),
                    static_cast<ssize_t>(n))
                    << "at " << done << ": " << strerror(errno);
                done += n;
            }
        });
        return writer;
    }

    static int close_writer(mtd_writer *writer, std::string *err, int *err_no = nullptr) {
        int result = 0;
        *err = stderr_of([&] {
            // errno is cleared before the close and copied right after it, inside the capture,
            // since the flush and the end of the capture may change it. err is replaced, not added
            // to, so it holds the close's own lines.
            errno = 0;
            result = mtd_write_close(writer);
            if (err_no != nullptr)
                *err_no = errno;
        });
        return result;
    }
};

// ---- the device itself --------------------------------------------------

TEST_F(Contract, TheDeviceHasTheLabsBadBlocks) {
    // The later cases build on this layout. fota begins at chip block 512, so 543 is its block 31,
    // the last one; scrub follows at 544, which makes 547 its block 3.
    for (int index : {FIRMWARE, FOTA, SCRUB})
        EXPECT_EQ(backend_bad_blocks(index), expected_bad_blocks(index))
            << layout_of(index).name << " on the " << backend_name()
            << " (the lab boots with --nand badblocks=2,5,512,543,547)";
}

TEST_F(Contract, ScanFindsTheNamedPartitionsAtTheirDeviceIndexes) {
    for (const lab_partition &p : LAB_PARTITIONS) {
        const mtd_partition *found = mtd_find_partition_by_name(p.name);
        ASSERT_NE(found, nullptr) << p.name;
        EXPECT_EQ(found->device_index, p.index) << p.name;
        EXPECT_EQ(found->size, p.size) << p.name;
        EXPECT_EQ(found->erase_size, E) << p.name;
    }
    // A name in other case and a name cut by one letter: the lookup has to compare whole names
    // exactly.
    EXPECT_EQ(mtd_find_partition_by_name("Firmware"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_name("firmwar"), nullptr);
}

TEST_F(Contract, BlockDevicePathLeadsToThePartition) {
    for (const lab_partition &p : LAB_PARTITIONS) {
        std::string block_device = device_path("/dev/mtdblock%d", p.index);
        std::string char_device = device_path("/dev/mtd%d", p.index);
        // Compares pointers: both lookups must lead to the same entry, not to two equal ones.
        EXPECT_EQ(mtd_find_partition_by_device_name(block_device.c_str()),
                  mtd_find_partition_by_name(p.name))
            << block_device;
        EXPECT_EQ(mtd_find_partition_by_device_name(char_device.c_str()), nullptr) << char_device;

        // The paths the flash layer forms are the kernel's nodes.
        struct stat info;
        ASSERT_EQ(stat(block_device.c_str(), &info), 0) << block_device << ": " << strerror(errno);
        EXPECT_TRUE(S_ISBLK(info.st_mode)) << block_device;
        EXPECT_EQ(major(info.st_rdev), 31u) << block_device;
        EXPECT_EQ(minor(info.st_rdev), static_cast<unsigned>(p.index)) << block_device;
        ASSERT_EQ(stat(char_device.c_str(), &info), 0) << char_device << ": " << strerror(errno);
        EXPECT_TRUE(S_ISCHR(info.st_mode)) << char_device;
        EXPECT_EQ(major(info.st_rdev), 90u) << char_device;
        // A character device takes two minor numbers, the even one for /dev/mtdN and the odd one
        // for its read-only twin. mtd5 thus has minor 10, while mtdblock5 has minor 5.
        EXPECT_EQ(minor(info.st_rdev), static_cast<unsigned>(2 * p.index)) << char_device;
    }
    // Indexes run from 0 without a gap, so the size of the table, 6, is the first index without a
    // device.
    const int next = static_cast<int>(std::size(LAB_PARTITIONS));
    std::string missing = device_path("/dev/mtdblock%d", next);
    EXPECT_EQ(mtd_find_partition_by_device_name(missing.c_str()), nullptr);
    struct stat info;
    errno = 0;
    EXPECT_EQ(stat(missing.c_str(), &info), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Contract, MemGetInfoGivesTheChipsGeometry) {
    for (const lab_partition &p : LAB_PARTITIONS) {
        uint32_t total = 0, erase = 0, write = 0;
        ASSERT_EQ(mtd_partition_info(part(p.index), &total, &erase, &write), 0) << p.name;
        EXPECT_EQ(total, p.size) << p.name;
        EXPECT_EQ(erase, ERASE_SIZE) << p.name;
        EXPECT_EQ(write, PAGE_SIZE) << p.name;
        // Null stands for a value the caller does not want; the one asked for must still arrive.
        uint32_t only_write = 0;
        ASSERT_EQ(mtd_partition_info(part(p.index), nullptr, nullptr, &only_write), 0);
        EXPECT_EQ(only_write, PAGE_SIZE);

        std::string path = device_path("/dev/mtd%d", p.index);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        mtd_info_user info;
        // Filled with a value that none of the checked fields should have, so a field the ioctl
        // leaves unwritten cannot pass by chance.
        memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0) << path;
        EXPECT_EQ(info.type, MTD_NANDFLASH) << path;
        EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NANDFLASH)) << path;
        EXPECT_EQ(info.oobsize, OOB_SIZE) << path;
        close(fd);
    }
}

TEST_F(Contract, BadBlockQueryNeverAnswersEopnotsupp) {
    for (const lab_partition &p : LAB_PARTITIONS) {
        std::string path = device_path("/dev/mtd%d", p.index);
        // Partitions with a mounted file system are opened for reading alone; the query works
        // through either kind of descriptor.
        bool writable = !p.mounted;
        int fd = open(path.c_str(), writable ? O_RDWR : O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        std::vector<uint32_t> bad;
        for (uint32_t b = 0; b < p.size / E; ++b) {
            // Any offset inside the block asks about the block.
            for (uint32_t inside : {0u, PAGE_SIZE + 17}) {
                loff_t offset = static_cast<loff_t>(b) * E + inside;
                errno = 0;
                int result = ioctl(fd, MEMGETBADBLOCK, &offset);
                ASSERT_TRUE(result == 0 || result == 1)
                    << path << " block " << b << ": " << result << " errno " << errno;
                // Every block is asked about twice, and the answer at its start is the one that
                // goes into the list; otherwise a bad block would be listed two times.
                if (result == 1 && inside == 0)
                    bad.push_back(b);
            }
        }
        if (p.index == FIRMWARE || p.index == FOTA || p.index == SCRUB) {
            EXPECT_EQ(bad, expected_bad_blocks(p.index)) << path;
        }
        // The size is the first offset outside the partition. A loop that runs one block too far
        // gets an error there, not the answer "good".
        loff_t beyond = p.size;
        errno = 0;
        EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &beyond), -1) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        close(fd);
    }
}

TEST_F(Contract, EccStatsAreReadableAndACleanReadRaisesNoFailed) {
    backend_erase(FOTA);
    const bytes data = pattern(3 * E, 7);
    // Starts at block 1, since block 0 of fota is bad. The three blocks fill 1 to 3 and leave
    // block 4 erased.
    backend_program(FOTA, E, data);

    for (int index : {FIRMWARE, FOTA, SCRUB}) {
        std::string path = device_path("/dev/mtd%d", index);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        mtd_ecc_stats stats;
        memset(&stats, 0xAA, sizeof stats);
        ASSERT_EQ(ioctl(fd, ECCGETSTATS, &stats), 0) << path << ": " << strerror(errno);
        EXPECT_EQ(stats.badblocks, expected_bad_blocks(index).size()) << path;
        EXPECT_EQ(stats.bbtblocks, 0u) << path;
        close(fd);
    }

    // The counters run on from case to case, so the difference across the read counts, not the
    // value.
    const ecc_counters before = backend_ecc(FOTA);
    std::string err;
    // Three programmed blocks after the bad first one, then an erased one.
    bytes got = read_stream(FOTA, 4 * E, {E / 2 + 1}, &err);
    EXPECT_EQ(err, reader_skips_bad(0));
    EXPECT_EQ(slice(got, 0, 3 * E), data);
    EXPECT_EQ(slice(got, 3 * E, E), filled(E, 0xFF));
    const ecc_counters after = backend_ecc(FOTA);
    EXPECT_EQ(after.failed, before.failed);
    EXPECT_EQ(after.corrected, before.corrected);
}

// ---- the reader ---------------------------------------------------------

TEST_F(Contract, ReaderSkipsInitialBadBlocks) {
    backend_erase(FIRMWARE);
    bytes stream;
    for (uint32_t b = 0; b < 8; ++b) {
        if (b == 2 || b == 5)
            continue;
        bytes content = pattern(E, b + 1);
        backend_program(FIRMWARE, b * E, content);
        // Blocks are programmed where they lie, but stream joins the good ones without a gap,
        // which is how the reader must deliver them: after block 1 comes block 3.
        stream = stream + content;
    }
    ASSERT_EQ(stream.size(), 6u * E);
    // One line for each bad block, in order, however the read is cut into pieces. A block queried
    // again for a later piece would print its line twice and fail the comparison.
    const std::string skips = reader_skips_bad(2 * E) + reader_skips_bad(5 * E);

    const std::vector<std::vector<size_t>> plans = {
        {6 * E},          // straight into the destination
        {1, 6 * E - 1},   // a byte from the buffer, then whole blocks
        {E / 2, E, 3000}, // across block ends
        {PAGE_SIZE},      // page by page from the buffer
    };
    for (const std::vector<size_t> &plan : plans) {
        std::string err;
        bytes got = read_stream(FIRMWARE, stream.size(), plan, &err);
        EXPECT_EQ(got, stream) << "first piece " << plan[0];
        EXPECT_EQ(err, skips) << "first piece " << plan[0];
    }
}

TEST_F(Contract, FirstBlockOfAPartitionBad) {
    backend_erase(FOTA);
    const bytes first = pattern(E, 21), second = pattern(E, 22);
    backend_program(FOTA, E, first + second);
    std::string err;
    bytes got = read_stream(FOTA, E + 10, {E + 10}, &err);
    EXPECT_EQ(got, first + slice(second, 0, 10));
    EXPECT_EQ(err, reader_skips_bad(0));

    backend_erase(FOTA);
    // Read after the erase, which leaves the bad block alone. Its content is not known beforehand,
    // so the case checks that it stays the same.
    const bytes bad_before = block(FOTA, 0);
    const bytes data = pattern(E + E / 2, 23);
    mtd_writer *writer = write_stream(FOTA, data, {data.size()}, &err);
    ASSERT_NE(writer, nullptr);
    // Of one and a half blocks, the full one goes out at once, to block 1 instead of the bad block
    // 0. The half waits in the writer until the close puts it into block 2.
    EXPECT_EQ(err, not_writing_bad(0) + wrote_at(E));
    EXPECT_EQ(close_writer(writer, &err), 0);
    EXPECT_EQ(err, wrote_at(2 * E));

    EXPECT_EQ(block(FOTA, 0), bad_before);
    EXPECT_EQ(block(FOTA, 1), slice(data, 0, E));
    EXPECT_EQ(block(FOTA, 2), slice(data, E, E / 2) + filled(E / 2, 0));
    // The block after the last one written is still erased, so the close did not go on past its
    // own block.
    EXPECT_EQ(block(FOTA, 3), filled(E, 0xFF));
}

TEST_F(Contract, ReadingTheLastBlock) {
    // firmware: the last block is good and ends exactly at the partition's end.
    const uint32_t firmware_size = layout_of(FIRMWARE).size;
    backend_erase(FIRMWARE);
    const bytes last = pattern(E, 31);
    backend_program(FIRMWARE, firmware_size - E, last);
    std::string err = stderr_of([&] {
        mtd_reader *reader = mtd_read_partition(part(FIRMWARE));
        ASSERT_NE(reader, nullptr);
        // The skip goes by flash offset, not by bytes of good data. It passes the bad blocks 2 and
        // 5 without a line about them, as the empty text expected below shows.
        EXPECT_EQ(mtd_read_skip_to(reader, static_cast<int32_t>(firmware_size - E)),
                  static_cast<off_t>(firmware_size - E));
        bytes got(E);
        EXPECT_EQ(mtd_read_data(reader, reinterpret_cast<char *>(got.data()), E),
                  static_cast<ssize_t>(E));
        EXPECT_EQ(got, last);
        char more;
        errno = 0;
        // The end of the partition is an error with ENOSPC for the reader, not a count of 0 as
        // read() gives on the device itself.
        EXPECT_EQ(mtd_read_data(reader, &more, 1), -1);
        EXPECT_EQ(errno, ENOSPC);
        mtd_read_close(reader);
    });
    EXPECT_EQ(err, "");

    // scrub: the whole partition around its bad block 3, then nothing more.
    backend_erase(SCRUB);
    bytes stream;
    for (uint32_t b = 0; b < 8; ++b) {
        if (b == 3)
            continue;
        bytes content = pattern(E, 40 + b);
        backend_program(SCRUB, b * E, content);
        stream = stream + content;
    }
    err = stderr_of([&] {
        mtd_reader *reader = mtd_read_partition(part(SCRUB));
        ASSERT_NE(reader, nullptr);
        bytes got(stream.size());
        // One read for all seven good blocks. It crosses bad block 3 and ends exactly with the
        // partition, so the next byte asked for has no block to come from.
        EXPECT_EQ(mtd_read_data(reader, reinterpret_cast<char *>(got.data()), got.size()),
                  static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, stream);
        char more;
        errno = 0;
        EXPECT_EQ(mtd_read_data(reader, &more, 1), -1);
        EXPECT_EQ(errno, ENOSPC);
        mtd_read_close(reader);
    });
    EXPECT_EQ(err, reader_skips_bad(3 * E));

    // fota: the last block is bad, so a read that needs it runs out.
    const uint32_t fota_size = layout_of(FOTA).size;
    backend_erase(FOTA);
    const bytes before_last = pattern(E, 50);
    backend_program(FOTA, fota_size - 2 * E, before_last);
    err = stderr_of([&] {
        mtd_reader *reader = mtd_read_partition(part(FOTA));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(mtd_read_skip_to(reader, static_cast<int32_t>(fota_size - 2 * E)),
                  static_cast<off_t>(fota_size - 2 * E));
        bytes got(E);
        EXPECT_EQ(mtd_read_data(reader, reinterpret_cast<char *>(got.data()), E),
                  static_cast<ssize_t>(E));
        EXPECT_EQ(got, before_last);
        char more;
        errno = 0;
        // The reader tries block 31, reports it as bad and then finds no block after it. This is
        // why a skip line is expected here together with ENOSPC.
        EXPECT_EQ(mtd_read_data(reader, &more, 1), -1);
        EXPECT_EQ(errno, ENOSPC);
        mtd_read_close(reader);
    });
    EXPECT_EQ(err, reader_skips_bad(fota_size - E));
}

// ---- the writer ---------------------------------------------------------

TEST_F(Contract, WriterSkipsInitialBadBlocks) {
    const bytes data = pattern(6 * E + E / 2, 3);
    // Six full blocks land in 0, 1, 3, 4, 6 and 7. The half block left over has no line yet; the
    // close writes it to block 8.
    const std::string expected_err = wrote_at(0) + wrote_at(E) + not_writing_bad(2 * E) +
                                     wrote_at(3 * E) + wrote_at(4 * E) + not_writing_bad(5 * E) +
                                     wrote_at(6 * E) + wrote_at(7 * E);
    const std::vector<std::vector<size_t>> plans = {
        {data.size()}, // whole blocks straight from the data
        {3000},        // everything through the buffer
        {E / 2, E},    // half a block, then block-sized pieces across block ends
    };
    for (const std::vector<size_t> &plan : plans) {
        // Erased anew for every plan, so that data left by the plan before cannot pass for this
        // one's.
        backend_erase(FIRMWARE);
        const bytes bad2 = block(FIRMWARE, 2), bad5 = block(FIRMWARE, 5);
        std::string err;
        mtd_writer *writer = write_stream(FIRMWARE, data, plan, &err);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(err, expected_err) << "first piece " << plan[0];
        EXPECT_EQ(close_writer(writer, &err), 0);
        EXPECT_EQ(err, wrote_at(8 * E));

        // Where the bytes landed, as a dump of the chip shows them.
        const bytes raw = backend_raw_read(FIRMWARE, 0, 10 * E);
        EXPECT_EQ(slice(raw, 0, 2 * E), slice(data, 0, 2 * E));
        EXPECT_EQ(slice(raw, 2 * E, E), bad2);
        // Behind each bad block the data lies one block further on: data block 2 is in flash block
        // 3, and data block 4 in flash block 6.
        EXPECT_EQ(slice(raw, 3 * E, 2 * E), slice(data, 2 * E, 2 * E));
        EXPECT_EQ(slice(raw, 5 * E, E), bad5);
        EXPECT_EQ(slice(raw, 6 * E, 2 * E), slice(data, 4 * E, 2 * E));
        EXPECT_EQ(slice(raw, 8 * E, E), slice(data, 6 * E, E / 2) + filled(E / 2, 0));
        EXPECT_EQ(slice(raw, 9 * E, E), filled(E, 0xFF));
    }
}

TEST_F(Contract, PartitionThatFillsUp) {
    // scrub: 8 blocks, block 3 bad, so 7 blocks take data.
    const bytes data = pattern(8 * E, 9);
    backend_erase(SCRUB);
    const bytes bad3 = block(SCRUB, 3);
    std::string err;
    mtd_writer *writer = write_stream(SCRUB, slice(data, 0, 7 * E), {7 * E}, &err);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(err, wrote_at(0) + wrote_at(E) + wrote_at(2 * E) + not_writing_bad(3 * E) +
                       wrote_at(4 * E) + wrote_at(5 * E) + wrote_at(6 * E) + wrote_at(7 * E));
    err = stderr_of([&] {
        errno = 0;
        // All good blocks are used, so the eighth block of data is refused whole and without a
        // diagnostic.
        EXPECT_EQ(mtd_write_data(writer, reinterpret_cast<const char *>(data.data() + 7 * E), E),
                  -1);
        EXPECT_EQ(errno, ENOSPC);
    });
    EXPECT_EQ(err, "");
    // A writer that ran out writes nothing more; its close reports the failure.
    int full_errno = 0;
    EXPECT_EQ(close_writer(writer, &err, &full_errno), -1);
    EXPECT_EQ(full_errno, ENOSPC);
    EXPECT_EQ(err, "");
    const bytes raw = backend_raw_read(SCRUB, 0, 8 * E);
    EXPECT_EQ(slice(raw, 0, 3 * E), slice(data, 0, 3 * E));
    EXPECT_EQ(slice(raw, 3 * E, E), bad3);
    EXPECT_EQ(slice(raw, 4 * E, 4 * E), slice(data, 3 * E, 4 * E));

    // A partial block that no longer fits fails at close.
    backend_erase(SCRUB);
    // Seven pieces of E fill the partition, and the writer still takes the last 100 bytes, since
    // they do not make a block to be written yet. That there is no room for them comes out at the
    // close, so a caller must check its result.
    writer = write_stream(SCRUB, slice(data, 0, 7 * E + 100), {E}, &err);
    ASSERT_NE(writer, nullptr);
    int close_errno = 0;
    EXPECT_EQ(close_writer(writer, &err, &close_errno), -1);
    EXPECT_EQ(close_errno, ENOSPC);
    EXPECT_EQ(err, "");
    // The last block still holds the seventh block of data: the failed close wrote nothing over
    // it.
    EXPECT_EQ(backend_raw_read(SCRUB, 7 * E, E), slice(data, 6 * E, E));
}

TEST_F(Contract, CloseCompletesTheLastBlockWithZeros) {
    // One byte, a whole page, a length that ends inside a page, and one byte to either side of a
    // block end.
    for (size_t len : {size_t{1}, size_t{PAGE_SIZE}, size_t{3000}, size_t{E - 1}, size_t{E + 1}}) {
        backend_erase(SCRUB);
        const bytes data = pattern(len, static_cast<unsigned>(len));
        std::string err;
        mtd_writer *writer = write_stream(SCRUB, data, {len}, &err);
        ASSERT_NE(writer, nullptr);
        // Rounded up: E - 1 needs one block and is completed with a single zero; E + 1 needs two,
        // the second with one byte of data and E - 1 zeros. In that case alone a block goes out
        // before the close.
        const size_t blocks = (len + E - 1) / E;
        EXPECT_EQ(err, blocks == 2 ? wrote_at(0) : "") << len;
        EXPECT_EQ(close_writer(writer, &err), 0) << len;
        EXPECT_EQ(err, wrote_at(static_cast<uint32_t>((blocks - 1) * E))) << len;
        EXPECT_EQ(backend_raw_read(SCRUB, 0, static_cast<uint32_t>(blocks * E)),
                  data + filled(blocks * E - len, 0))
            << len;
        EXPECT_EQ(block(SCRUB, static_cast<uint32_t>(blocks)), filled(E, 0xFF)) << len;
    }
}

TEST_F(Contract, WriterProgramsEachPageOnce) {
    // A stream of small fields, as the NV backup writes them, over block ends.
    bytes stream;
    const bytes source = pattern(2 * E + E / 2, 11);
    std::vector<size_t> fields;
    for (size_t at = 0, i = 0; at < source.size(); ++i) {
        // Fields of 1, 2 and 4 bytes in turn, 7 bytes a round. As E is not a multiple of 7, a
        // 4-byte field begins one byte before the first block end and runs across it; the second
        // block end falls exactly between two fields.
        size_t n = std::min<size_t>(size_t{1} << (i % 3), source.size() - at);
        fields.push_back(n);
        at += n;
    }
    for (int round = 0; round < 2; ++round) {
        // The second round writes other data over the first without a prepared
        // erase: each block must be erased before it is programmed.
        if (round == 0)
            backend_erase(FOTA);
        // Seed 12 changes every byte against seed 11, by 101, so leftovers of the first round
        // cannot be taken for the second's data.
        const bytes data = round == 0 ? source : pattern(source.size(), 12);
        std::string err;
        mtd_writer *writer = nullptr;
        err = stderr_of([&] {
            writer = mtd_write_partition(part(FOTA));
            ASSERT_NE(writer, nullptr);
            size_t at = 0;
            for (size_t n : fields) {
                ASSERT_EQ(
                    mtd_write_data(writer, reinterpret_cast<const char *>(data.data() + at), n),
                    static_cast<ssize_t>(n));
                at += n;
            }
        });
        // The assertion in the lambda does not end the case, so the pointer is checked again
        // before it is closed.
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(err, not_writing_bad(0) + wrote_at(E) + wrote_at(2 * E));
        EXPECT_EQ(close_writer(writer, &err), 0);
        EXPECT_EQ(err, wrote_at(3 * E));

        // The ECC counters change when pages are read, so the raw read has to stand between the
        // two snapshots.
        const ecc_counters before = backend_ecc(FOTA);
        EXPECT_EQ(backend_raw_read(FOTA, E, 3 * E), data + filled(E / 2, 0)) << "round " << round;
        const ecc_counters after = backend_ecc(FOTA);
        // A page programmed twice with other data no longer matches its ECC.
        EXPECT_EQ(after.failed, before.failed) << "round " << round;
        EXPECT_EQ(after.corrected, before.corrected) << "round " << round;
        int64_t violations = backend_program_violations(FOTA);
        // A negative count means that this side cannot tell; the data and the counters above then
        // have to do.
        if (violations >= 0) {
            EXPECT_EQ(violations, 0) << "round " << round;
        }
    }
}

// ---- the character device's rules the flash layer meets ------------------

TEST_F(Contract, CharacterDeviceRules) {
    backend_erase(SCRUB);
    const uint32_t size = layout_of(SCRUB).size;
    std::string path = device_path("/dev/mtd%d", SCRUB);
    // Two pages, the longest write in the table; a longer row needs a larger buffer here.
    const bytes zeros = filled(2 * PAGE_SIZE, 0);
    struct row {
        uint32_t offset;
        size_t len;
        ssize_t result;
        int err;
    } rows[] = {
        {0, PAGE_SIZE, PAGE_SIZE, 0},
        {E + 1, PAGE_SIZE, -1, EINVAL},
        {E + PAGE_SIZE, 100, -1, EINVAL},
        {E + 2 * PAGE_SIZE, PAGE_SIZE + 1, -1, EINVAL},
        {2 * E, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 0},
        // The chip takes sub-pages: a quarter page, then three more across a
        // page end.
        {4 * E + SUBPAGE_SIZE, SUBPAGE_SIZE, SUBPAGE_SIZE, 0},
        {4 * E + 2 * SUBPAGE_SIZE, 3 * SUBPAGE_SIZE, 3 * SUBPAGE_SIZE, 0},
        {4 * E + PAGE_SIZE + SUBPAGE_SIZE + 1, SUBPAGE_SIZE, -1, EINVAL},
        {size - PAGE_SIZE, 2 * PAGE_SIZE, PAGE_SIZE, 0}, // cut at the end
        {size, PAGE_SIZE, -1, ENOSPC},
    };
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const row &r : rows) {
        // Set anew for every row, because a successful write moves the position. Seeking to the
        // size itself is allowed, which the last row needs to meet ENOSPC.
        ASSERT_EQ(lseek(fd, r.offset, SEEK_SET), static_cast<off_t>(r.offset));
        errno = 0;
        EXPECT_EQ(write(fd, zeros.data(), r.len), r.result) << r.offset << "+" << r.len;
        if (r.result < 0) {
            EXPECT_EQ(errno, r.err) << r.offset << "+" << r.len;
        }
    }
    // Refused writes leave the flash as it was; sub-pages land where asked.
    EXPECT_EQ(block(SCRUB, 1), filled(E, 0xFF));
    // The two writes cover sub-pages 1 to 4: one, then three, the last of them in the second page.
    // Sub-page 0 before them stays erased, and so does sub-page 5, where the misaligned write was
    // refused.
    EXPECT_EQ(block(SCRUB, 4), filled(SUBPAGE_SIZE, 0xFF) + filled(4 * SUBPAGE_SIZE, 0) +
                                   filled(E - 5 * SUBPAGE_SIZE, 0xFF));

    // Reads of any size, cut at the end; no seeking past it.
    bytes buf(3 * PAGE_SIZE);
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    EXPECT_EQ(read(fd, buf.data(), 5), 5);
    ASSERT_EQ(lseek(fd, -100, SEEK_END), static_cast<off_t>(size - 100));
    // Asks for three pages with 100 bytes left and gets those; at the end itself the next read
    // gives 0 and no error.
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 100);
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 0);
    errno = 0;
    // The position is at the partition's end, so a single byte further is refused, and the
    // position stays where it was.
    EXPECT_EQ(lseek(fd, 1, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);

    // Erasing: a bad block refuses with EIO, a misaligned one with EINVAL.
    erase_info_user bad = {3 * E, E};
    errno = 0;
    EXPECT_EQ(ioctl(fd, MEMERASE, &bad), -1);
    EXPECT_EQ(errno, EIO);
    erase_info_user misaligned = {E / 2, E};
    errno = 0;
    EXPECT_EQ(ioctl(fd, MEMERASE, &misaligned), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);

    // A read-only descriptor neither writes nor erases.
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(write(fd, zeros.data(), PAGE_SIZE), -1);
    EXPECT_EQ(errno, EBADF);
    erase_info_user first = {0, E};
    errno = 0;
    // The write above fails with EBADF because the kernel refuses it by the descriptor's open
    // mode; the erase is an ioctl, which the MTD driver refuses itself, with EPERM.
    EXPECT_EQ(ioctl(fd, MEMERASE, &first), -1);
    EXPECT_EQ(errno, EPERM);
    close(fd);

    // A write-only descriptor does not read: the writer's read-back needs O_RDWR.
    fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(read(fd, buf.data(), PAGE_SIZE), -1);
    EXPECT_EQ(errno, EBADF);
    close(fd);
}

} // namespace
