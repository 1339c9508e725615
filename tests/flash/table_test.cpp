// The partition table from "/proc/mtd", the lookups, the geometry request
// and the mounting of a partition's block device.
#include "flash_util.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace flash_test;

namespace {

// The title line of "/proc/mtd". The parser must pass over it without taking a slot, which the
// "header only" case checks.
constexpr const char *HEADER = "dev:    size   erasesize  name\n";

// Adds nothing to the machine; the tests fill "/proc/mtd" themselves, by add_mtd or as raw text.
// The table belongs to the code under test and outlives a test, so each test scans again before it
// looks anything up.
struct PartitionTable : kd::machine {};

struct expected_slot {
    int index;
    // Not owned: the strings behind it must outlive the case table, which is why the long names
    // are kept in named variables.
    const char *name;
    uint32_t size, erase_size;
};

// One text for "/proc/mtd", the scan's return value, and the slots that must then be in use. Slots
// not listed must be empty.
struct text_case {
    const char *what;
    std::string text;
    int result;
    std::vector<expected_slot> slots;
};

// Letters a to z repeated. A shorter name is always the beginning of a longer one, so
// long_name(10) is what remains of long_name(60) after a cut at ten characters.
std::string long_name(size_t len) {
    std::string name;
    for (size_t i = 0; i < len; ++i)
        name += static_cast<char>('a' + i % 26);
    return name;
}

TEST_F(PartitionTable, ParsesOddProcMtdTexts) {
    const std::string name70 = long_name(70);
    const std::string name63 = name70.substr(0, 63);
    // A text longer than one read: the line cut at byte 2047 keeps the ten
    // characters of its name that were read.
    std::string filler = HEADER;
    // The start of the mtd7 line up to its opening quote is 25 bytes, so the filler must be 2047 -
    // 25 - 10 = 2012 bytes long. The name then starts at byte 2037 and ten of its characters fit
    // into the read.
    const size_t filler_size = 2047 - std::strlen("mtd7: 00100000 00020000 \"") - 10;
    // A padding line has 36 bytes, and the margin of 40 keeps the loop from passing the target. It
    // stops at 1975 bytes, and the last filler line of 36 signs and a newline brings the text to
    // exactly 2012. Without the margin the subtraction below could wrap around.
    while (filler.size() + 40 < filler_size)
        filler += "# padding line that matches nothing\n";
    filler += std::string(filler_size - filler.size() - 1, '#') + "\n";
    std::string cut = filler + "mtd7: 00100000 00020000 \"" + long_name(60) + "\"\n";
    std::string cut_name = long_name(10);

    // Sizes in the text are hexadecimal without a prefix, so "1000 100" means 0x1000 and 0x100.
    // The table has slots 0 to 31, hence mtd31 is kept and mtd32 is not. The result counts the
    // slots filled, not the lines seen, and a skipped line does not stop the scan. The cut line
    // shows that a name without its closing quote is still accepted.
    const text_case cases[] = {
        {"empty", "", 0, {}},
        {"header only", HEADER, 0, {}},
        {"ordinary",
         std::string(HEADER) + "mtd0: 00100000 00020000 \"boot\"\nmtd1: 00a00000 00020000 "
                               "\"firmware\"\n",
         2,
         {{0, "boot", 0x100000, 0x20000}, {1, "firmware", 0xa00000, 0x20000}}},
        {"last line without newline",
         std::string(HEADER) + "mtd3: 00040000 00004000 \"scrub\"",
         1,
         {{3, "scrub", 0x40000, 0x4000}}},
        {"name longer than 63",
         "mtd4: 1000 100 \"" + name70 + "\"\n",
         1,
         {{4, name63.c_str(), 0x1000, 0x100}}},
        {"empty name is skipped",
         "mtd0: 1000 100 \"\"\nmtd1: 1000 100 \"x\"\n",
         1,
         {{1, "x", 0x1000, 0x100}}},
        {"device numbers outside the table are skipped",
         "mtd32: 1000 100 \"big\"\nmtd-1: 1000 100 \"neg\"\nmtd99999: 1000 100 "
         "\"huge\"\nmtd31: 2000 100 \"top\"\n",
         1,
         {{31, "top", 0x2000, 0x100}}},
        {"garbage between lines",
         "garbage\n\n\nmtd2: 1000 100 \"a\"\nmtdx: 1 1 \"b\"\nmtd5 1000 100 \"c\"\n",
         1,
         {{2, "a", 0x1000, 0x100}}},
        {"blank lines only", "\n\n\n", 0, {}},
        {"a partition without erase size is not offered",
         "mtd1: 00a00000 00000000 \"firmware\"\nmtd2: 1000 0 \"fota\"\nmtd3: 40000 4000 "
         "\"scrub\"\n",
         1,
         {{3, "scrub", 0x40000, 0x4000}}},
        {"only what one read gives", cut, 1, {{7, cut_name.c_str(), 0x100000, 0x20000}}},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        kd::set_file("/proc/mtd", c.text);
        EXPECT_EQ(mtd_scan_partitions(), c.result);
        int in_use = 0;
        // Asks for each of the 32 possible devices, so a slot filled by a line that should have
        // been skipped is noticed, not only a missing one.
        for (int i = 0; i < 32; ++i) {
            char path[32];
            snprintf(path, sizeof path, "/dev/mtdblock%d", i);
            if (mtd_find_partition_by_device_name(path) != nullptr)
                ++in_use;
        }
        EXPECT_EQ(in_use, static_cast<int>(c.slots.size()));
        for (const expected_slot &s : c.slots) {
            const mtd_partition *p = mtd_find_partition_by_name(s.name);
            ASSERT_NE(p, nullptr) << s.name;
            EXPECT_EQ(p->device_index, s.index);
            EXPECT_STREQ(p->name, s.name);
            EXPECT_EQ(p->size, s.size);
            EXPECT_EQ(p->erase_size, s.erase_size);
        }
    }
    // The table still holds the last case, the cut text, where the name was stored with ten
    // characters; the full 60 must not match it.
    EXPECT_EQ(mtd_find_partition_by_name(long_name(60).c_str()), nullptr);
    kd::reset();
    kd::set_file("/proc/mtd", "mtd4: 1000 100 \"" + name70 + "\"\n");
    ASSERT_EQ(mtd_scan_partitions(), 1);
    // Only 63 characters were stored and the lookup compares whole names, so the 70-character
    // original is not found. A caller has to ask for the shortened name.
    EXPECT_EQ(mtd_find_partition_by_name(name70.c_str()), nullptr);
}

TEST_F(PartitionTable, ReadsProcMtdOnceWith2047Bytes) {
    kd::add_mtd(0, "boot");
    ASSERT_EQ(mtd_scan_partitions(), 1);
    // The recorded sizes are those asked for, since this text is much shorter. A list with one
    // entry means one read, with no second one to look for the end of the file.
    EXPECT_EQ(kd::file_reads("/proc/mtd"), std::vector<size_t>{2047});
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

// Slots are placed by device number and not by order of appearance, so devices 0, 2 and 5 leave
// empty slots between them. The pointer differences are meaningful because the partitions lie in
// one array.
TEST_F(PartitionTable, SlotIsTheDeviceIndex) {
    kd::add_mtd(0, "boot");
    kd::add_mtd(2, "firmware");
    kd::add_mtd(5, "fota");
    ASSERT_EQ(mtd_scan_partitions(), 3);
    const mtd_partition *boot = mtd_find_partition_by_name("boot");
    const mtd_partition *firmware = mtd_find_partition_by_name("firmware");
    const mtd_partition *fota = mtd_find_partition_by_name("fota");
    ASSERT_NE(boot, nullptr);
    ASSERT_NE(firmware, nullptr);
    ASSERT_NE(fota, nullptr);
    EXPECT_EQ(firmware - boot, 2);
    EXPECT_EQ(fota - boot, 5);
    for (const char *free_slot : {"/dev/mtdblock1", "/dev/mtdblock3", "/dev/mtdblock4"})
        EXPECT_EQ(mtd_find_partition_by_device_name(free_slot), nullptr) << free_slot;
    EXPECT_EQ(mtd_find_partition_by_device_name("/dev/mtdblock5"), fota);
    // The lookup wants the exact block device path: neither the character device nor a number with
    // a leading zero is accepted, although both contain the right index.
    EXPECT_EQ(mtd_find_partition_by_device_name("/dev/mtd5"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_device_name("/dev/mtdblock05"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_name("Fota"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_name("fot"), nullptr);
}

// Device 9 comes first in the text, but the search goes through the slots in index order and meets
// device 4 first.
TEST_F(PartitionTable, SameNameLowerDeviceWins) {
    kd::set_file("/proc/mtd", "mtd9: 2000 100 \"dup\"\nmtd4: 1000 100 \"dup\"\n");
    ASSERT_EQ(mtd_scan_partitions(), 2);
    const mtd_partition *p = mtd_find_partition_by_name("dup");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->device_index, 4);
}

TEST_F(PartitionTable, SecondScanForgetsTheFirst) {
    kd::add_mtd(1, "old");
    kd::add_mtd(3, "kept");
    ASSERT_EQ(mtd_scan_partitions(), 2);
    // This pointer is used again after the second scan. The slot array is kept and refilled, so a
    // partition pointer held across a scan shows the new contents: the size read through it
    // becomes 0x8000.
    const mtd_partition *kept = mtd_find_partition_by_name("kept");
    kd::set_file("/proc/mtd", "mtd3: 8000 100 \"kept\"\nmtd6: 1000 100 \"new\"\n");
    ASSERT_EQ(mtd_scan_partitions(), 2);
    EXPECT_EQ(mtd_find_partition_by_name("old"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_device_name("/dev/mtdblock1"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_name("kept"), kept); // same slot, refilled
    EXPECT_EQ(kept->size, 0x8000u);
    EXPECT_NE(mtd_find_partition_by_name("new"), nullptr);
}

TEST_F(PartitionTable, FailedOpenOrReadEmptiesTheTable) {
    struct {
        const char *what;
        void (*fault)();
    } faults[] = {
        {"open", [] { kd::fail_open("/proc/mtd", EACCES); }},
        {"read", [] { kd::fail_read_file("/proc/mtd", EACCES); }},
        {"missing", [] { kd::remove_file("/proc/mtd"); }},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        kd::reset();
        kd::set_file("/proc/mtd", "mtd0: 1000 100 \"boot\"\n");
        // The first scan must succeed so that there is an old entry to lose. After a failed scan
        // the lookups must find nothing, not the earlier table.
        ASSERT_EQ(mtd_scan_partitions(), 1);
        f.fault();
        errno = 0;
        EXPECT_EQ(mtd_scan_partitions(), -1);
        // The two injected faults carry EACCES, while a removed file gives the ordinary ENOENT;
        // the scan passes both on unchanged.
        EXPECT_EQ(errno, std::string(f.what) == "missing" ? ENOENT : EACCES);
        EXPECT_EQ(mtd_find_partition_by_name("boot"), nullptr);
        EXPECT_EQ(mtd_find_partition_by_device_name("/dev/mtdblock0"), nullptr);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(PartitionTable, NameCopyFailureKeepsEarlierSlots) {
    const std::string text = "mtd0: 1000 100 \"boot\"\nmtd1: 1000 100 \"firmware\"\n"
                             "mtd2: 1000 100 \"fota\"\n";
    kd::set_file("/proc/mtd", text);
    ASSERT_EQ(mtd_scan_partitions(), 3); // the slot array exists from here on
    // With the slot array already there, the scan allocates only names: the first is "boot", the
    // second "firmware". The failure therefore leaves slot 0 filled, slot 1 empty, and "fota" is
    // never reached.
    kd::fail_alloc(2);
    errno = 0;
    EXPECT_EQ(mtd_scan_partitions(), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(mtd_find_partition_by_name("boot"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_name("firmware"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_device_name("/dev/mtdblock1"), nullptr);
    EXPECT_EQ(mtd_find_partition_by_name("fota"), nullptr);
    // and the next scan is whole again
    EXPECT_EQ(mtd_scan_partitions(), 3);
}

// The table's first allocation can only be seen in a process that has not
// scanned yet: these run in a fresh copy of the test program.
TEST(PartitionTableFirstScan, LookupsBeforeAnyScanFindNothing) {
    // The "threadsafe" style starts the test program anew for the child, so no earlier test has
    // created the table there. The child reports only through its exit code, which is why the
    // checks are gathered into one bool and not written as expectations.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kd::reset();
            kd::add_mtd(0, "boot");
            bool none = mtd_find_partition_by_name("boot") == nullptr &&
                        mtd_find_partition_by_device_name("/dev/mtdblock0") == nullptr;
            _exit(none ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// In a fresh process the first allocation is the slot array itself, unlike in
// NameCopyFailureKeepsEarlierSlots. It is made before "/proc/mtd" is opened, which the empty list
// of reads shows. The errno value is saved at once, before the later calls can change it, and a
// second scan must succeed and find the one partition.
TEST(PartitionTableFirstScan, SlotArrayAllocationFailureLeavesNoTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kd::reset();
            kd::add_mtd(0, "boot");
            kd::fail_alloc(1);
            errno = 0;
            int failed = mtd_scan_partitions();
            int err = errno;
            bool none = mtd_find_partition_by_name("boot") == nullptr;
            bool opened = !kd::file_reads("/proc/mtd").empty();
            int again = mtd_scan_partitions();
            _exit(failed == -1 && err == ENOMEM && none && !opened && again == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(PartitionTable, InfoAsksTheDeviceNotTheTable) {
    kd::add_mtd(3, "scrub", {8 * 0x20000, 0x20000, 0x800});
    // The text disagrees with the device on purpose: the table says 0x1000 and 0x100, the device
    // has 8 * 0x20000 = 0x100000 bytes in blocks of 0x20000. The values checked below can only
    // come from the device.
    kd::set_file("/proc/mtd", "mtd3: 1000 100 \"scrub\"\n");
    ASSERT_EQ(mtd_scan_partitions(), 1);
    const mtd_partition *p = mtd_find_partition_by_name("scrub");
    ASSERT_NE(p, nullptr);
    uint32_t total = 1, erase = 2, write = 3;
    EXPECT_EQ(mtd_partition_info(p, &total, &erase, &write), 0);
    EXPECT_EQ(total, 0x100000u);
    EXPECT_EQ(erase, 0x20000u);
    EXPECT_EQ(write, 0x800u);
    // Changes the value so that the next check shows it was written again. Outputs passed as null
    // are left out, and with three nulls the call still succeeds.
    write = 7;
    EXPECT_EQ(mtd_partition_info(p, nullptr, nullptr, &write), 0);
    EXPECT_EQ(write, 0x800u);
    EXPECT_EQ(mtd_partition_info(p, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(PartitionTable, InfoFailureWritesNothing) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "open" : "MEMGETINFO");
        kd::reset();
        // The scan has to come before the fault, which must hit the info request and not the
        // preparation.
        const mtd_partition *p = scanned(1, "fota");
        ASSERT_NE(p, nullptr);
        if (which == 0)
            kd::fail_open("/dev/mtd1", EACCES);
        else
            kd::fault_memgetinfo(1, ENOTTY);
        // Three distinct values that the device would not report, so a result written before the
        // failure was noticed would show. The descriptor count covers the second round, where the
        // device is already open when MEMGETINFO fails.
        uint32_t total = 1, erase = 2, write = 3;
        errno = 0;
        EXPECT_EQ(mtd_partition_info(p, &total, &erase, &write), -1);
        EXPECT_EQ(errno, which == 0 ? EACCES : ENOTTY);
        EXPECT_EQ(total, 1u);
        EXPECT_EQ(erase, 2u);
        EXPECT_EQ(write, 3u);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// One call of mtd_mount_partition: the first fields set up the machine, the later ones give what
// must come out of it.
struct mount_case {
    const char *what;
    int read_only;
    int failing_mount; // 0 none, 1 the first, -1 every one
    unsigned mode;     // mount point's mode; 0: no mount point
    int chmod_err;
    // The error is compared only when the result is not 0, because a successful call may leave any
    // errno behind.
    int result, err;
    // The flags of each expected mount call in order, so the length is also the number of
    // attempts. 0xc05 is 0xc04 with the lowest bit added, the read-only one.
    std::vector<unsigned long> flags;
    const char *out;
    unsigned mode_after;
};

TEST_F(PartitionTable, MountsWithFallbackAndPermissionFix) {
    // A failed read-write mount is tried once more read-only; a mount asked read-only has no
    // second attempt. After a mount, missing execute bits are added and the others kept: 0640 |
    // 0111 = 0751. If the mode cannot be read or changed, the result is -1 although the mount
    // itself went through, as the single mount call in the last two rows shows.
    const mount_case cases[] = {
        {"read-write", 0, 0, 0755, 0, 0, 0, {0xc04}, "", 0755},
        {"read-only asked",
         1,
         0,
         0755,
         0,
         0,
         0,
         {0xc05},
         "Mount /dev/mtdblock3 on /data read-only\n",
         0755},
        {"read-only fallback",
         0,
         1,
         0755,
         0,
         0,
         0,
         {0xc04, 0xc05},
         "Mount /dev/mtdblock3 on /data read-only\n",
         0755},
        {"both mounts fail",
         0,
         -1,
         0755,
         0,
         -1,
         EBUSY,
         {0xc04, 0xc05},
         "Failed to mount /dev/mtdblock3 on /data: Device or resource busy\n",
         0755},
        {"read-only mount fails",
         1,
         -1,
         0755,
         0,
         -1,
         EBUSY,
         {0xc05},
         "Failed to mount /dev/mtdblock3 on /data: Device or resource busy\n",
         0755},
        {"execute bits missing",
         0,
         0,
         0640,
         0,
         0,
         0,
         {0xc04},
         "Fixing execute permissions for /data\n",
         0751},
        {"one execute bit missing",
         0,
         0,
         0710,
         0,
         0,
         0,
         {0xc04},
         "Fixing execute permissions for /data\n",
         0711},
        {"all execute bits already", 0, 0, 0111, 0, 0, 0, {0xc04}, "", 0111},
        {"chmod fails",
         0,
         0,
         0700,
         EPERM,
         -1,
         EPERM,
         {0xc04},
         "Fixing execute permissions for /data\n"
         "Couldn't fix permissions for /data: Operation not permitted\n",
         0700},
        {"no mount point", 0, 0, 0, 0, -1, ENOENT, {0xc04}, "", 0},
    };
    for (const mount_case &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        // The device number 3 and the name "data" are unrelated, so the source path checked below
        // must be built from the number.
        const mtd_partition *p = scanned(3, "data");
        ASSERT_NE(p, nullptr);
        if (c.mode != 0)
            kd::add_dir("/data", c.mode);
        if (c.failing_mount != 0)
            kd::fault_mount(c.failing_mount, EBUSY);
        if (c.chmod_err != 0)
            kd::fault_chmod("/data", c.chmod_err);
        int result = 0, err = 0;
        std::string out = stdout_of([&] {
            // Both errno lines stay inside the captured part: it is cleared right before the call
            // and saved right after, before the capture's own clean-up can change it.
            errno = 0;
            result = mtd_mount_partition(p, "/data", "yaffs2", c.read_only);
            err = errno;
        });
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(out, c.out);
        // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(kd::mount_calls().size(), c.flags.size());
        for (size_t i = 0; i < c.flags.size(); ++i) {
            const kd::mount_call &m = kd::mount_calls()[i];
            EXPECT_EQ(m.source, "/dev/mtdblock3");
            EXPECT_EQ(m.target, "/data");
            EXPECT_EQ(m.filesystem, "yaffs2");
            EXPECT_EQ(m.flags, c.flags[i]);
            // No option string is handed to the filesystem, in the first attempt or in the
            // fallback.
            EXPECT_TRUE(m.data_null);
        }
        // Checked for failed calls too: a mount that failed must not have touched the mode. For
        // the case without a mount point the expected mode is 0.
        EXPECT_EQ(kd::dir_mode("/data"), c.mode_after);
    }
}

} // namespace
