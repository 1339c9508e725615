// The mounted volume table from "/proc/mounts".
#include "capture.h"
#include "kdouble/kdouble.h"
#include "volumes/mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Feeds mount tables to scan_mounted_volumes through the kernel double's "/proc/mounts" and checks
// what the two lookups then find. The scanned table is shared by the whole process: a scan refills
// it, the lookups return pointers into it, and unmounting clears an entry in place. The fixture's
// tests therefore scan before they look anything up, and the tests that need a table never yet
// allocated run in a new process. A scan that fails must leave the table empty, while an odd line
// is only reported on standard output.
constexpr const char *TYPICAL = "rootfs / rootfs rw 0 0\n"
                                "ubi0:rootfs / ubifs ro,relatime 0 0\n"
                                "proc /proc proc rw,relatime 0 0\n"
                                "/dev/mtdblock6 /data yaffs2 rw,nodev,noatime 0 0\n"
                                "tmpfs /tmp tmpfs rw,relatime 0 0\n"
                                "/dev/mtdblock6 /mnt/again yaffs2 ro 0 0\n";

struct MountedVolumes : kd::machine {
    // Scans the text; the result, and standard output in *out.
    int scan(const std::string &text, std::string *out = nullptr) {
        kd::set_file("/proc/mounts", text);
        int result = 0;
        // Captured even when the caller passes no out, which keeps the scanner's messages out of
        // the test's own output.
        std::string printed = stdout_of([&] { result = scan_mounted_volumes(); });
        if (out != nullptr)
            *out = printed;
        return result;
    }
};

// The expected fields, in the order of a "/proc/mounts" line. These are borrowed pointers, so a
// computed string needs a named variable that outlives the case, as dev63 and opts127 do in
// OddTexts.
struct volume_text {
    const char *device, *mount_point, *filesystem, *flags;
};

void expect_volume(const mounted_volume *v, const volume_text &t) {
    // Guards the reads below, but a failure returns only from this helper; the calling test goes
    // on.
    ASSERT_NE(v, nullptr) << t.device;
    EXPECT_STREQ(v->device, t.device);
    EXPECT_STREQ(v->mount_point, t.mount_point);
    EXPECT_STREQ(v->filesystem, t.filesystem);
    EXPECT_STREQ(v->flags, t.flags);
}

TEST_F(MountedVolumes, FindsByDeviceAndMountPointFirstMatchWins) {
    ASSERT_EQ(scan(TYPICAL), 0);
    mounted_volume *data = find_mounted_volume_by_device("/dev/mtdblock6");
    expect_volume(data, {"/dev/mtdblock6", "/data", "yaffs2", "rw,nodev,noatime"});
    // Compares addresses: both lookups hand out the table's own entry, not a copy.
    EXPECT_EQ(find_mounted_volume_by_mount_point("/data"), data);
    expect_volume(find_mounted_volume_by_mount_point("/mnt/again"),
                  {"/dev/mtdblock6", "/mnt/again", "yaffs2", "ro"});
    // Two lines are mounted at "/"; the earlier one, rootfs, is expected rather than ubi0:rootfs.
    expect_volume(find_mounted_volume_by_mount_point("/"), {"rootfs", "/", "rootfs", "rw"});
    // A name must match whole and in case: neither a prefix, other capitals nor a trailing slash
    // finds the entry.
    EXPECT_EQ(find_mounted_volume_by_device("/dev/mtdblock"), nullptr);
    EXPECT_EQ(find_mounted_volume_by_device("/DEV/MTDBLOCK6"), nullptr);
    EXPECT_EQ(find_mounted_volume_by_mount_point("/data/"), nullptr);
    // Read to the end: the second read finds nothing more.
    const size_t first = 4095;
    // These are the sizes asked for: 4095 bytes first, then the room the text left over. The
    // second read is the one that meets the end of the file.
    EXPECT_EQ(kd::file_reads("/proc/mounts"),
              (std::vector<size_t>{first, first - strlen(TYPICAL)}));
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

struct text_case {
    const char *what;
    std::string text;
    std::string out;
    std::vector<volume_text> volumes;
    std::vector<const char *> absent; // devices not found
};

// Runs through 26 letters in turn instead of repeating one, so a field cut at the wrong place ends
// in a visibly wrong letter.
std::string chars(size_t n, char first) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(first + i % 26);
    return s;
}

TEST_F(MountedVolumes, OddTexts) {
    // The device field holds 63 characters. The remaining 7, "lmnopqr", are then taken as the
    // mount point, which pushes "/m" into the filesystem and "ext4" into the flags.
    const std::string dev70 = chars(70, 'a');
    const std::string dev63 = dev70.substr(0, 63);
    const std::string tail7 = dev70.substr(63);
    const std::string opts = chars(130, 'A');
    const std::string opts127 = opts.substr(0, 127);
    // 61 characters leave room for just two of the escape's four: the device ends in a backslash
    // and 0, and "40z" becomes the mount point.
    const std::string dev61 = chars(61, 'a');
    const std::string dev61_cut = dev61 + "\\0";
    const std::string point300 = "/mnt/" + chars(295, 'a');

    // Texts longer than one read and than the first buffer are read whole:
    // a line across the first buffer's end, and one far behind it.
    std::string filler;
    // Each line is 119 bytes, so the loop stops after 34 lines at 4046 bytes. That leaves room
    // before byte 4095 for the start of the next line; a longer filler would make the padding's
    // unsigned subtraction below wrap.
    while (filler.size() < 4000)
        filler += "none /x tmpfs " + std::string(100, 'o') + " 0 0\n";
    std::string across = filler + "/dev/across /across ext4 ";
    // Pads to byte 4093, so "rw" are the last two bytes of the first 4095 and "xyz" arrive with
    // the next read. Flags of "rw" alone would mean the line was cut there.
    across += std::string(4095 - across.size() - 2, ' ') + "rwxyz 0 0\n";
    std::string far = filler;
    // Five fillers make 20230 bytes, the offset at which the last line starts.
    while (far.size() < 20000)
        far += filler;
    far += "/dev/far /far ext4 rw 0 0\n";

    // The message gives the number of fields matched, or -1 when only blanks are left, and at most
    // 40 characters of the text. Line ends count as blanks between fields, so "b /b ext4" takes
    // "c" from the next line as its flags; the scan still resumes at that next line, so c is found
    // as well. At the very end there is nothing to borrow, and the short line is reported and
    // dropped.
    const text_case cases[] = {
        {"empty", "", "", {}, {"rootfs"}},
        {"three fields at the end",
         "a /a ext4 rw 0 0\nb /b ext4\n",
         "matches was 3 on <<b /b ext4\n>>\n",
         {{"a", "/a", "ext4", "rw"}},
         {"b"}},
        {"three fields borrow the next line",
         "b /b ext4\nc /c vfat rw 0 0\n",
         "",
         {{"b", "/b", "ext4", "c"}, {"c", "/c", "vfat", "rw"}},
         {}},
        {"nothing but blanks after the last line",
         "a /a ext4 rw 0 0\n   \n",
         "matches was -1 on <<   \n>>\n",
         {{"a", "/a", "ext4", "rw"}},
         {}},
        {"device of 70 characters",
         dev70 + " /m ext4 rw 0 0\n",
         "",
         {{dev63.c_str(), tail7.c_str(), "/m", "ext4"}},
         {dev70.c_str()}},
        {"options longer than 127",
         "d /d ext4 " + opts + "\n",
         "",
         {{"d", "/d", "ext4", opts127.c_str()}},
         {}},
        {"tabs and blank lines",
         "\n\nt\t/t\tnfs\tro\t0 0\n\n",
         "matches was -1 on <<\n>>\n",
         {{"t", "/t", "nfs", "ro"}},
         {}},
        {"a line across the first buffer's end",
         across,
         "",
         {{"/dev/across", "/across", "ext4", "rwxyz"}},
         {}},
        {"a line 20000 bytes in", far, "", {{"/dev/far", "/far", "ext4", "rw"}}, {}},
        // The kernel's escapes, decoded in the device and the mount point
        // only, each once; a backslash that starts none is itself.
        {"escapes decoded",
         "/dev/my\\040disk /mnt/a\\040b\\011c\\012d\\134e ext4 rw\\040x 0 0\n",
         "",
         {{"/dev/my disk", "/mnt/a b\tc\nd\\e", "ext4", "rw\\040x"}},
         {"/dev/my\\040disk"}},
        {"an escaped backslash before digits",
         "d /mnt/x\\134040 ext4 rw 0 0\n",
         "",
         {{"d", "/mnt/x\\040", "ext4", "rw"}},
         {}},
        {"backslashes that start no escape",
         "d\\ /a\\b\\01\\0400\\04 ext4 rw 0 0\n",
         "",
         {{"d\\", "/a\\b\\01 0\\04", "ext4", "rw"}},
         {}},
        // The device keeps its width: an escape it cuts stays as it is.
        {"escape cut by the device's width",
         dev61 + "\\040z /m ext4 rw 0 0\n",
         "",
         {{dev61_cut.c_str(), "40z", "/m", "ext4"}},
         {}},
        {"mount point of 300 characters kept whole",
         "/dev/mtdblock4 " + point300 + " jffs2 rw 0 0\n",
         "",
         {{"/dev/mtdblock4", point300.c_str(), "jffs2", "rw"}},
         {}},
        {"long line in the message",
         "x " + std::string(60, 'y'),
         "matches was 2 on <<x " + std::string(38, 'y') + ">>\n",
         {},
         {"x"}},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        std::string out;
        // Odd lines never fail the scan; they show only in the printed text and in the entries.
        EXPECT_EQ(scan(c.text, &out), 0);
        EXPECT_EQ(out, c.out);
        for (const volume_text &v : c.volumes)
            expect_volume(find_mounted_volume_by_device(v.device), v);
        for (const char *device : c.absent)
            EXPECT_EQ(find_mounted_volume_by_device(device), nullptr) << device;
    }
}

TEST_F(MountedVolumes, EveryVolumeIsKeptHoweverMany) {
    // 32 entries at first; the table grows for more.
    for (int count : {32, 33, 200}) {
        SCOPED_TRACE(count);
        std::string text;
        // Four fields are enough for an entry; the two numbers that end a real line may be
        // missing.
        for (int i = 0; i < count; ++i)
            text += "d" + std::to_string(i) + " /m" + std::to_string(i) + " t o\n";
        ASSERT_EQ(scan(text), 0);
        // Checked only after the whole scan, so entries stored before the table grew must have
        // survived it. Names such as d1 and d10 also show that a prefix does not match.
        for (int i = 0; i < count; ++i) {
            const std::string device = "d" + std::to_string(i);
            const std::string point = "/m" + std::to_string(i);
            expect_volume(find_mounted_volume_by_device(device.c_str()),
                          {device.c_str(), point.c_str(), "t", "o"});
        }
    }
}

TEST_F(MountedVolumes, SecondScanLeavesNoTrace) {
    ASSERT_EQ(scan(TYPICAL), 0);
    // Kept only for its address. After the next scan the same entry describes tmpfs, so a pointer
    // from a lookup must not be used across a scan as if it still meant the same volume.
    mounted_volume *first = find_mounted_volume_by_device("rootfs");
    ASSERT_EQ(scan("tmpfs /tmp tmpfs rw 0 0\n"), 0);
    EXPECT_EQ(find_mounted_volume_by_device("/dev/mtdblock6"), nullptr);
    EXPECT_EQ(find_mounted_volume_by_mount_point("/mnt/again"), nullptr);
    EXPECT_EQ(find_mounted_volume_by_device("tmpfs"), first); // refilled from the start
    // An empty file is a successful scan with no volumes, not an error.
    ASSERT_EQ(scan(""), 0);
    EXPECT_EQ(find_mounted_volume_by_device("tmpfs"), nullptr);
}

TEST_F(MountedVolumes, FailedOpenOrReadEmptiesTheTable) {
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        kd::reset();
        // Fills the table first, so that an entry left behind by the failing scan would be found
        // below.
        ASSERT_EQ(scan(TYPICAL), 0);
        int expected = EACCES;
        if (which == 0) {
            kd::fail_open("/proc/mounts", EACCES);
        } else if (which == 1) {
            kd::fail_read_file("/proc/mounts", EACCES);
        } else {
            kd::remove_file("/proc/mounts");
            expected = ENOENT;
        }
        errno = 0;
        // Called directly, because the scan() helper would first write the file again.
        EXPECT_EQ(scan_mounted_volumes(), -1);
        EXPECT_EQ(errno, expected);
        EXPECT_EQ(find_mounted_volume_by_device("rootfs"), nullptr);
        EXPECT_EQ(find_mounted_volume_by_mount_point("/"), nullptr);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// Memory that runs out fails the scan: no volume is passed over as if it
// were not mounted, and the table is left empty.
TEST_F(MountedVolumes, AnAllocationFailureFailsTheScan) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "d" + std::to_string(i) + " /m" + std::to_string(i) + " t o\n";
    ASSERT_EQ(scan(text), 0); // the entries for 40 exist from here on
    const uint32_t before = kd::alloc_calls();
    ASSERT_EQ(scan(text), 0);
    const uint32_t allocations = kd::alloc_calls() - before;
    // The text and four copies for each line (the table's growth is shown
    // in a fresh process below).
    EXPECT_EQ(allocations, 1u + 4 * 40);
    // Fails each of the 161 allocations in turn: the text is the first, numbers 2 to 5 are the
    // copies for d0, and the last four belong to d39.
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        // Puts known entries in the table before each failure, so that leftovers of an earlier
        // scan can be told from lines of the failed one.
        ASSERT_EQ(scan(TYPICAL), 0);
        kd::set_file("/proc/mounts", text);
        kd::fail_alloc(static_cast<int>(nth));
        errno = 0;
        // The output must stay empty: running out of memory is not to be reported as a badly
        // formed line. errno is read only after the capture has ended, so stdout_of has to
        // preserve it.
        std::string out = stdout_of([&] { EXPECT_EQ(scan_mounted_volumes(), -1); });
        kd::fail_alloc(0);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(out, "");
        // The first and the last line: volumes stored before the failing allocation must be gone
        // too.
        EXPECT_EQ(find_mounted_volume_by_device("d0"), nullptr);
        EXPECT_EQ(find_mounted_volume_by_mount_point("/m39"), nullptr);
        EXPECT_EQ(find_mounted_volume_by_device("rootfs"), nullptr) << "the last scan's";
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(MountedVolumes, UnmountEmptiesTheEntryOnlyOnSuccess) {
    ASSERT_EQ(scan(TYPICAL), 0);
    mounted_volume *data = find_mounted_volume_by_mount_point("/data");
    // Only the next umount fails; the second attempt below goes through without disarming
    // anything.
    kd::fault_umount(1, EBUSY);
    errno = 0;
    EXPECT_EQ(unmount_mounted_volume(data), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(find_mounted_volume_by_mount_point("/data"), data);
    // A refused unmount leaves all four fields as they were, so the caller can try again with the
    // same entry.
    expect_volume(data, {"/dev/mtdblock6", "/data", "yaffs2", "rw,nodev,noatime"});

    EXPECT_EQ(unmount_mounted_volume(data), 0);
    // The failed attempt is recorded as well, and both name the mount point, not the device.
    EXPECT_EQ(kd::umount_calls(), (std::vector<std::string>{"/data", "/data"}));
    // The entry stays in its place with null fields, so data may still be read here, and lookups
    // have to step over such a gap to reach later entries.
    EXPECT_EQ(data->device, nullptr);
    EXPECT_EQ(data->mount_point, nullptr);
    EXPECT_EQ(data->filesystem, nullptr);
    EXPECT_EQ(data->flags, nullptr);
    EXPECT_EQ(find_mounted_volume_by_mount_point("/data"), nullptr);
    // another line still lists the device
    EXPECT_EQ(find_mounted_volume_by_device("/dev/mtdblock6"),
              find_mounted_volume_by_mount_point("/mnt/again"));
    // the entries after it are still found
    EXPECT_NE(find_mounted_volume_by_mount_point("/tmp"), nullptr);
}

TEST_F(MountedVolumes, RemountReadOnly) {
    ASSERT_EQ(scan(TYPICAL), 0);
    const mounted_volume *data = find_mounted_volume_by_device("/dev/mtdblock6");
    EXPECT_EQ(remount_read_only(data), 0);
    kd::fault_mount(1, EBUSY);
    errno = 0;
    EXPECT_EQ(remount_read_only(data), -1);
    EXPECT_EQ(errno, EBUSY);
    // One successful and one refused call, so a refusal is not retried. Both must carry the same
    // arguments, which the loop checks.
    ASSERT_EQ(kd::mount_calls().size(), 2u);
    for (const kd::mount_call &m : kd::mount_calls()) {
        EXPECT_EQ(m.source, "/dev/mtdblock6");
        EXPECT_EQ(m.target, "/data");
        EXPECT_EQ(m.filesystem, "yaffs2");
        EXPECT_EQ(m.flags, 3109ul);
        EXPECT_TRUE(m.data_null);
    }
}

// The first allocation of the table is seen only in a process that has not
// scanned yet: these run in a fresh copy of the test program.
TEST(MountedVolumesFirstScan, LookupsBeforeAnyScanFindNothing) {
    // The threadsafe style starts the test program anew for the child; a plain fork would inherit
    // the table filled by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failures inside the child would not reach this process as test results, so the outcome
    // travels in the exit status.
    EXPECT_EXIT(
        {
            kd::reset();
            kd::set_file("/proc/mounts", TYPICAL);
            bool none = find_mounted_volume_by_device("rootfs") == nullptr &&
                        find_mounted_volume_by_mount_point("/") == nullptr;
            _exit(none ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The entry array is the first allocation and comes before the file is opened, hence no recorded
// read. The second scan must allocate it again and succeed, so a failed first attempt may not
// leave the table marked as ready.
TEST(MountedVolumesFirstScan, EntryArrayAllocationFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kd::reset();
            kd::set_file("/proc/mounts", TYPICAL);
            kd::fail_alloc(1);
            errno = 0;
            int failed = scan_mounted_volumes();
            int err = errno;
            bool opened = !kd::file_reads("/proc/mounts").empty();
            bool none = find_mounted_volume_by_device("rootfs") == nullptr;
            int again = scan_mounted_volumes();
            bool found = find_mounted_volume_by_device("rootfs") != nullptr;
            _exit(failed == -1 && err == ENOMEM && !opened && none && again == 0 && found ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The failing allocation is number 131: 1 + 1 + 128 + 1. The 32 volumes already stored must be
// dropped with it, and a later scan must still be able to grow the table and reach d39.
TEST(MountedVolumesFirstScan, ATableThatCannotGrowFailsTheScan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kd::reset();
            std::string text;
            for (int i = 0; i < 40; ++i)
                text += "d" + std::to_string(i) + " /m" + std::to_string(i) + " t o\n";
            kd::set_file("/proc/mounts", text);
            // The entries, the text, four copies for each of 32 lines, then
            // the table's growth for the 33rd.
            kd::fail_alloc(1 + 1 + 4 * 32 + 1);
            errno = 0;
            int failed = scan_mounted_volumes();
            int err = errno;
            kd::fail_alloc(0);
            bool none = find_mounted_volume_by_device("d0") == nullptr;
            int again = scan_mounted_volumes();
            bool found = find_mounted_volume_by_device("d39") != nullptr;
            _exit(failed == -1 && err == ENOMEM && none && again == 0 && found ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
