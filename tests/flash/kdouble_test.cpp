// The simulated NAND behind the flash tests: if it were more forgiving than
// nandsim behind mtdchar, the flash layer's tests would prove nothing.
#include "kdouble/kdouble.h"

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uint32_t BLOCK = 0x20000;
constexpr uint32_t PAGE = 0x800;

// Each test starts with mtd0 in the default geometry: 2 MiB in 16 blocks of 128 KiB, with pages of
// 2 KiB.
struct KernelDouble : kd::machine {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the test goes on with a negative descriptor.
    int open_mtd(int flags = O_RDWR) {
        int fd = open("/dev/mtd0", flags);
        EXPECT_GE(fd, 0);
        return fd;
    }
    void SetUp() override {
        kd::machine::SetUp();
        kd::add_mtd(0, "test");
    }
};

TEST_F(KernelDouble, SecondProgramOfAPageAndsTheBitsAndCountsAViolation) {
    int fd = open_mtd();
    std::vector<uint8_t> first(PAGE, 0xF0), second(PAGE, 0x3C);
    ASSERT_EQ(write(fd, first.data(), PAGE), static_cast<ssize_t>(PAGE));
    EXPECT_EQ(kd::program_violations(0), 0u);
    // Back to the same page, as the first write moved the position past it.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(write(fd, second.data(), PAGE), static_cast<ssize_t>(PAGE));
    EXPECT_EQ(kd::program_violations(0), 1u);
    // 0xF0 & 0x3C is 0x30: only bits set in both writes remain. The next page stays erased.
    EXPECT_EQ(kd::flash(0)[0], 0x30);
    EXPECT_EQ(kd::flash(0)[PAGE - 1], 0x30);
    EXPECT_EQ(kd::flash(0)[PAGE], 0xFF);

    // After an erase the page takes new data in full.
    erase_info_user e{0, BLOCK};
    ASSERT_EQ(ioctl(fd, MEMERASE, &e), 0);
    EXPECT_EQ(kd::flash(0)[0], 0xFF);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(write(fd, second.data(), PAGE), static_cast<ssize_t>(PAGE));
    EXPECT_EQ(kd::flash(0)[0], 0x3C);
    // The erase frees the page but does not reset the count of violations.
    EXPECT_EQ(kd::program_violations(0), 1u);
    EXPECT_EQ(kd::erase_count(0, 0), 1u);
    close(fd);
}

// Each row is one write on a new device, with the result and errno it must give. Length and offset
// must both be whole pages, though a write over the end is shortened before that is checked.
TEST_F(KernelDouble, WritesMustBeWholePagesAtPageOffsets) {
    struct row {
        off_t offset;
        size_t len;
        ssize_t result;
        int err;
    } rows[] = {
        {0, PAGE, PAGE, 0},
        {PAGE, 2 * PAGE, 2 * PAGE, 0},
        {1, PAGE, -1, EINVAL},
        {0, PAGE - 1, -1, EINVAL},
        {0, PAGE + 1, -1, EINVAL},
        {PAGE / 2, PAGE / 2, -1, EINVAL},
        // cut at the device end, then aligned
        {15 * BLOCK + BLOCK - PAGE, 2 * PAGE, PAGE, 0},
        {16 * BLOCK, PAGE, -1, ENOSPC},
    };
    // Zeros, so that any byte programmed by a refused write is found by counting zeros in the
    // flash, which starts as 0xFF.
    std::vector<uint8_t> data(4 * PAGE, 0);
    for (const row &r : rows) {
        kd::reset();
        kd::add_mtd(0, "test");
        int fd = open_mtd();
        ASSERT_EQ(lseek(fd, r.offset, SEEK_SET), r.offset);
        errno = 0;
        EXPECT_EQ(write(fd, data.data(), r.len), r.result) << r.offset << "+" << r.len;
        if (r.result < 0) {
            EXPECT_EQ(errno, r.err) << r.offset << "+" << r.len;
            EXPECT_EQ(std::count(kd::flash(0).begin(), kd::flash(0).end(), 0), 0);
        }
        close(fd);
    }
}

// With 2048-byte pages a sub-page is 512 bytes. The first write covers bytes 512 to 1023 and the
// second, from where that ended, 1024 to 2047; together they touch no quarter twice.
TEST_F(KernelDouble, ChipWithSubPagesTakesQuarterPagesOnceEach) {
    kd::add_mtd(1, "subpages", {4 * BLOCK, BLOCK, PAGE, PAGE / 4});
    int fd = open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(PAGE, 0x0F);
    ASSERT_EQ(lseek(fd, PAGE / 4, SEEK_SET), PAGE / 4);
    EXPECT_EQ(write(fd, data.data(), PAGE / 4), static_cast<ssize_t>(PAGE / 4));
    EXPECT_EQ(write(fd, data.data(), PAGE / 2), static_cast<ssize_t>(PAGE / 2));
    EXPECT_EQ(kd::program_violations(1), 0u);
    EXPECT_EQ(kd::flash(1)[0], 0xFF);
    EXPECT_EQ(kd::flash(1)[PAGE / 4], 0x0F);
    EXPECT_EQ(kd::flash(1)[PAGE - 1], 0x0F);
    EXPECT_EQ(kd::flash(1)[PAGE], 0xFF);
    errno = 0;
    // 256 bytes are half a sub-page, so the write is refused.
    EXPECT_EQ(write(fd, data.data(), PAGE / 8), -1);
    EXPECT_EQ(errno, EINVAL);
    // The same quarter once more is a second program of it.
    ASSERT_EQ(lseek(fd, PAGE / 4, SEEK_SET), PAGE / 4);
    EXPECT_EQ(write(fd, data.data(), PAGE / 4), static_cast<ssize_t>(PAGE / 4));
    // The data is the same and no bit changes, yet it counts: a violation is a repeated program,
    // not a lost bit.
    EXPECT_EQ(kd::program_violations(1), 1u);
    close(fd);
}

TEST_F(KernelDouble, DeviceNodesOfEachMtdDevice) {
    kd::add_mtd(3, "scrub");
    struct stat sb;
    ASSERT_EQ(stat("/dev/mtd3", &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
    // The character device's minor is twice the index, as each device also has a read-only node:
    // mtd3 has 6. The block device uses the index itself.
    EXPECT_EQ(sb.st_rdev, makedev(90, 6));
    ASSERT_EQ(stat("/dev/mtdblock3", &sb), 0);
    EXPECT_TRUE(S_ISBLK(sb.st_mode));
    EXPECT_EQ(sb.st_rdev, makedev(31, 3));
    errno = 0;
    // The fixture has 0 and this test adds 3, so index 2 has no node.
    EXPECT_EQ(stat("/dev/mtdblock2", &sb), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KernelDouble, ReadsOfAnySizeAreCutAtTheDeviceEnd) {
    int fd = open_mtd(O_RDONLY);
    std::vector<uint8_t> buf(3 * BLOCK);
    EXPECT_EQ(read(fd, buf.data(), 7), 7);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
    // Puts the position 100 bytes before the end, so a read of three blocks returns 100 and the
    // next returns 0.
    ASSERT_EQ(lseek(fd, -100, SEEK_END), 16 * BLOCK - 100);
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 100);
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 0);
    errno = 0;
    // The position is now exactly at the end, which is allowed; one byte further is not.
    EXPECT_EQ(lseek(fd, 1, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lseek(fd, -1, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
}

// The two refusals differ: a write fails with EBADF, the erase ioctl with EPERM.
TEST_F(KernelDouble, ReadOnlyDescriptorRefusesWriteAndErase) {
    int fd = open_mtd(O_RDONLY);
    std::vector<uint8_t> data(PAGE, 0);
    EXPECT_EQ(write(fd, data.data(), PAGE), -1);
    EXPECT_EQ(errno, EBADF);
    erase_info_user e{0, BLOCK};
    EXPECT_EQ(ioctl(fd, MEMERASE, &e), -1);
    EXPECT_EQ(errno, EPERM);
    close(fd);
}

TEST_F(KernelDouble, BadBlocksAnswerTheQueryAndRefuseErase) {
    kd::mark_bad(0, 3);
    int fd = open_mtd();
    loff_t off = 3 * BLOCK;
    EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), 1);
    off = 3 * BLOCK + 5; // any offset inside the block
    EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), 1);
    off = 2 * BLOCK;
    EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), 0);
    // The first offset past the last block is an error, not a good or bad block.
    off = 16 * BLOCK;
    EXPECT_EQ(ioctl(fd, MEMGETBADBLOCK, &off), -1);
    EXPECT_EQ(errno, EINVAL);
    erase_info_user e{3 * BLOCK, BLOCK};
    EXPECT_EQ(ioctl(fd, MEMERASE, &e), -1);
    EXPECT_EQ(errno, EIO);
    // The start lies in the middle of a block, so the request is refused as misaligned and no I/O
    // error is given.
    erase_info_user unaligned{BLOCK / 2, BLOCK};
    EXPECT_EQ(ioctl(fd, MEMERASE, &unaligned), -1);
    EXPECT_EQ(errno, EINVAL);
    mtd_ecc_stats stats{};
    ASSERT_EQ(ioctl(fd, ECCGETSTATS, &stats), 0);
    EXPECT_EQ(stats.badblocks, 1u);
    close(fd);
}

// An uncorrectable read still succeeds and returns the data, so only the counters reveal it. Block
// 1 is set to raise failed and block 2 to raise corrected, and each is read once.
TEST_F(KernelDouble, UncorrectableReadReturnsTheDataAndRaisesFailed) {
    const char text[] = "payload";
    kd::program(0, BLOCK, text, sizeof text);
    kd::fault_ecc_failed(0, 1, 1);
    kd::fault_ecc_corrected(0, 2, 1);
    int fd = open_mtd(O_RDONLY);
    mtd_ecc_stats before{}, after{};
    ASSERT_EQ(ioctl(fd, ECCGETSTATS, &before), 0);
    std::vector<char> buf(BLOCK);
    ASSERT_EQ(lseek(fd, BLOCK, SEEK_SET), BLOCK);
    ASSERT_EQ(read(fd, buf.data(), BLOCK), static_cast<ssize_t>(BLOCK));
    EXPECT_STREQ(buf.data(), "payload");
    ASSERT_EQ(ioctl(fd, ECCGETSTATS, &after), 0);
    EXPECT_EQ(after.failed, before.failed + 1);
    EXPECT_EQ(after.corrected, before.corrected);
    // The position has moved on to block 2, so this read raises the other counter and leaves
    // failed as it was.
    ASSERT_EQ(read(fd, buf.data(), BLOCK), static_cast<ssize_t>(BLOCK));
    ASSERT_EQ(ioctl(fd, ECCGETSTATS, &after), 0);
    EXPECT_EQ(after.failed, before.failed + 1);
    EXPECT_EQ(after.corrected, before.corrected + 1);
    close(fd);
}

TEST_F(KernelDouble, MemGetInfoFillsTheKernelRecord) {
    kd::add_mtd(4, "small", {4 * 0x4000, 0x4000, 0x200});
    int fd = open("/dev/mtd4", O_RDONLY);
    ASSERT_GE(fd, 0);
    static_assert(sizeof(mtd_info_user) == 32);
    mtd_info_user info;
    // A pattern other than zero shows up in any checked field that the ioctl does not fill in.
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NANDFLASH));
    EXPECT_EQ(info.size, 0x10000u);
    EXPECT_EQ(info.erasesize, 0x4000u);
    EXPECT_EQ(info.writesize, 0x200u);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(kd::open_descriptors(), 0u);
    EXPECT_EQ(open("/dev/mtd5", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KernelDouble, ProcMtdListsTheDevices) {
    kd::add_mtd(2, "fota", {4 * BLOCK, BLOCK, PAGE});
    int fd = open("/proc/mtd", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[256] = {};
    ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
    close(fd);
    // Devices are listed by index with the gap at 1 left out. Sizes are in hexadecimal: 4 *
    // 0x20000 is 00080000.
    EXPECT_STREQ(buf, "dev:    size   erasesize  name\n"
                      "mtd0: 00200000 00020000 \"test\"\n"
                      "mtd2: 00080000 00020000 \"fota\"\n");
}

// A read never joins two chunks: after "abcd" the next read gives only "ef" although "gh" follows.
// An entry with an error fails one read, and the end of the script reads as end of file.
TEST_F(KernelDouble, StdinScriptDeliversChunksErrorsAndEnd) {
    kd::stdin_script({{"abcdef"}, {"", EINTR}, {"gh"}});
    char buf[8];
    EXPECT_EQ(read(0, buf, 4), 4);
    // Two bytes left of the first chunk and two of the last.
    EXPECT_EQ(kd::stdin_left(), 4u);
    EXPECT_EQ(read(0, buf, 8), 2);
    EXPECT_EQ(read(0, buf, 8), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(read(0, buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "gh");
    EXPECT_EQ(read(0, buf, 8), 0);
}

// Code under test may call exit() without ending the test program: the macro gives back the
// status, and statements after the exit do not run.
TEST_F(KernelDouble, ExitReturnsToRunToExit) {
    int seen = 0;
    EXPECT_EQ(KD_RUN_TO_EXIT(seen = 1; exit(255); seen = 2), 255);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(KD_RUN_TO_EXIT(exit(0)), 0);
    // Code that finishes without calling exit gives -1000, which no exit status in 0 to 255 can
    // equal.
    EXPECT_EQ(KD_RUN_TO_EXIT(seen = 3), -1000);
}

// The count runs over malloc, calloc and strdup together. Only the second fails; the third works
// again.
TEST_F(KernelDouble, FailAllocFailsExactlyTheNthAllocation) {
    kd::fail_alloc(2);
    void *a = malloc(8);
    errno = 0;
    void *b = calloc(1, 8);
    // Saved at once, before strdup can change errno.
    int err = errno;
    char *c = strdup("x");
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_NE(c, nullptr);
    free(a);
    free(c);
}

TEST_F(KernelDouble, DeviceDirectoriesExistOnlyWhenProvided) {
    // Append mode would create a missing file, so the failure is due to the missing directory.
    EXPECT_EQ(fopen("/2ndfile/uplog", "a"), nullptr);
    struct stat sb;
    EXPECT_EQ(stat("/tmp/nv/", &sb), -1);
    EXPECT_EQ(errno, ENOENT);
    kd::provide_dir("/2ndfile/");
    FILE *f = fopen("/2ndfile/uplog", "a");
    ASSERT_NE(f, nullptr);
    fputs("line\n", f);
    fclose(f);
    // Shows that log_text() returns what was written to this file.
    EXPECT_EQ(kd::log_text(), "line\n");
    // The directory opens without its trailing slash too.
    int fd = open("/2ndfile", O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

} // namespace
