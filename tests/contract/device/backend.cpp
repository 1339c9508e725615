// The device side of the contract: nandsim behind the real kernel. Contents
// are prepared and inspected through the MTD character devices and their
// ioctls only, never through the code under test.
#include "backend.h"

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "base/owners.h"

namespace contract {
namespace {

// A constructor cannot return a failure, so a failed open records a test failure and leaves fd
// negative. Each function below tests fd itself before relying on the device.
struct device_fd : fd_guard {
    device_fd(int index, int flags) {
        std::string path = "/dev/mtd" + std::to_string(index);
        fd = open(path.c_str(), flags);
        if (fd < 0)
            ADD_FAILURE() << path << ": " << strerror(errno);
    }
};

// An index outside the layout records a failure and gives 0, so a caller's loop over the blocks
// does nothing.
uint32_t partition_blocks(int index) {
    for (const lab_partition &p : LAB_PARTITIONS)
        if (p.index == index)
            return p.size / ERASE_SIZE;
    ADD_FAILURE() << "mtd" << index << " is not in the lab layout";
    return 0;
}

} // namespace

const char *backend_name() {
    return "nandsim";
}

void backend_start() {}

void backend_finish() {}

void backend_erase(int index) {
    // Erasing under a mounted file system would destroy it, so the layout is checked before the
    // device is opened for writing. A failed ASSERT returns from this function at once.
    for (const lab_partition &p : LAB_PARTITIONS)
        ASSERT_FALSE(p.index == index && p.mounted) << "mtd" << index << " holds a file system";
    device_fd dev(index, O_RDWR);
    ASSERT_GE(dev.fd, 0);
    uint32_t blocks = partition_blocks(index);
    for (uint32_t b = 0; b < blocks; ++b) {
        loff_t offset = static_cast<loff_t>(b) * ERASE_SIZE;
        int bad = ioctl(dev.fd, MEMGETBADBLOCK, &offset);
        ASSERT_GE(bad, 0) << "MEMGETBADBLOCK at block " << b << ": " << strerror(errno);
        // A block reported bad is skipped and keeps its contents, so the partition need not read
        // as erased throughout.
        if (bad > 0)
            continue;
        erase_info_user erase = {b * ERASE_SIZE, ERASE_SIZE};
        ASSERT_EQ(ioctl(dev.fd, MEMERASE, &erase), 0)
            << "MEMERASE of block " << b << ": " << strerror(errno);
    }
}

std::vector<uint8_t> backend_raw_read(int index, uint32_t offset, uint32_t len) {
    std::vector<uint8_t> data(len);
    device_fd dev(index, O_RDONLY);
    if (dev.fd < 0)
        return {};
    size_t done = 0;
    while (done < len) {
        ssize_t got = pread(dev.fd, data.data() + done, len - done, offset + done);
        // A short read only advances done. Zero means the end of the device and has to stop the
        // loop, which would otherwise spin; errno is not set in that case, hence the separate
        // text.
        if (got <= 0) {
            ADD_FAILURE() << "reading mtd" << index << " at " << offset + done << ": "
                          << (got < 0 ? strerror(errno) : "end of device");
            return {};
        }
        done += static_cast<size_t>(got);
    }
    return data;
}

void backend_program(int index, uint32_t offset, const std::vector<uint8_t> &data) {
    // NAND is programmed in whole pages, so both the start and the length must be page multiples.
    // Nothing is erased here: the caller needs erased pages beforehand.
    ASSERT_EQ(offset % PAGE_SIZE, 0u);
    ASSERT_EQ(data.size() % PAGE_SIZE, 0u);
    device_fd dev(index, O_RDWR);
    ASSERT_GE(dev.fd, 0);
    ASSERT_EQ(pwrite(dev.fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()))
        << "programming mtd" << index << " at " << offset << ": " << strerror(errno);
}

std::vector<uint32_t> backend_bad_blocks(int index) {
    std::vector<uint32_t> bad;
    device_fd dev(index, O_RDONLY);
    if (dev.fd < 0)
        return bad;
    uint32_t blocks = partition_blocks(index);
    for (uint32_t b = 0; b < blocks; ++b) {
        loff_t offset = static_cast<loff_t>(b) * ERASE_SIZE;
        if (ioctl(dev.fd, MEMGETBADBLOCK, &offset) != 0)
            bad.push_back(b);
    }
    return bad;
}

ecc_counters backend_ecc(int index) {
    mtd_ecc_stats stats = {};
    device_fd dev(index, O_RDONLY);
    // When the open or the ioctl fails, the failure is recorded and the caller still gets
    // counters, zero if the device did not open.
    if (dev.fd >= 0 && ioctl(dev.fd, ECCGETSTATS, &stats) != 0)
        ADD_FAILURE() << "ECCGETSTATS on mtd" << index << ": " << strerror(errno);
    return {stats.corrected, stats.failed};
}

// A fixed -1 whatever the index, which cannot be mistaken for a count.
int64_t backend_program_violations(int) {
    return -1;
}

uint32_t backend_open_descriptors() {
    dir_guard listing{opendir("/proc/self/fd")};
    if (listing.dir == nullptr) {
        ADD_FAILURE() << "/proc/self/fd: " << strerror(errno);
        return 0;
    }
    uint32_t count = 0;
    // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing shows 0 to 3, because
    // opendir holds one itself, and the result is 3.
    while (dirent *entry = readdir(listing.dir))
        if (entry->d_name[0] != '.')
            ++count;
    return count - 1; // the directory's own descriptor
}

} // namespace contract
