// The kernel double's mounted file systems (add_file_system): the device
// numbers that stat(), fstat() and fstatat() show below a mount point, which
// the extraction compares with the partition's block device.
#include "kdouble/kdouble.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct FileSystemDouble : kd::machine {};

TEST_F(FileSystemDouble, DeviceNumbersFollowTheInnermostFileSystem) {
    const dev_t SYSTEM = makedev(31, 4), MODEM = makedev(31, 5);
    const std::string dir = kd::provide_dir("/mnt/system/");
    fs::create_directories(dir + "/sub/deeper");
    fs::create_directories(dir + "/modem/fw");
    std::ofstream(dir + "/file") << "f";
    fs::create_symlink("/nowhere", dir + "/link");
    kd::add_file_system(dir, SYSTEM);
    kd::add_file_system(dir + "/modem", MODEM);
    struct stat host {};
    ASSERT_EQ(::lstat(fs::path(dir).parent_path().c_str(), &host), 0);

    const int root = open("/mnt/system", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    struct case_ {
        const char *name; // below the mount point; "" for itself, ".." for its parent
        dev_t dev;
    };
    const case_ cases[] = {
        {"", SYSTEM},           {"file", SYSTEM}, {"link", SYSTEM},    {"sub", SYSTEM},
        {"sub/deeper", SYSTEM}, {"modem", MODEM}, {"modem/fw", MODEM}, {"..", host.st_dev},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(fstatat(root, c.name, &st, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), 0);
        EXPECT_EQ(st.st_dev, c.dev);
        if (std::string(c.name) == "link")
            continue;
        const int fd = openat(root, c.name[0] != '\0' ? c.name : ".", O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_dev, c.dev);
        close(fd);
        if (std::string(c.name) == "..")
            continue;
        ASSERT_EQ(stat(("/mnt/system/" + std::string(c.name)).c_str(), &st), 0);
        EXPECT_EQ(st.st_dev, c.dev);
    }
    close(root);
    // The block device node shows the device the file system is on.
    kd::add_mtd(4, "system");
    struct stat node {};
    ASSERT_EQ(stat("/dev/mtdblock4", &node), 0);
    EXPECT_EQ(node.st_rdev, SYSTEM);
}

} // namespace
