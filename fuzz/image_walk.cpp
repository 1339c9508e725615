// A firmware image stored in "firmware", read back by the "uncompress"
// command: the header, the checksum, the partition table inside the first
// page and the payloads it names, over a flash served by the kernel double.
//
// Input: three bytes of options, then the image.
//   byte 0, bit 0:    2048-byte pages (else 512)
//           bit 6:    pages of one erase block (4096 bytes), over bit 0
//           bit 1:    keep the stored crc (else the checksum of the len bytes
//                     the reader delivers is put into the header, so the
//                     walk is reached)
//           bits 2-4: the tar run (1 to 7) that exits with status 1; 0: none
//           bit 5:    fail one allocation, the one byte 2 picks (1 to 16)
//   byte 1:           the bad blocks among the eight of "firmware"
//   byte 2:           without bit 5, the blocks that fail their ECC when read
// The image goes into the good blocks in order, as the partition writer
// leaves it, the rest of the partition erased (flash.h); the reader passes
// over the blocks that fail their ECC, and the model sees what it delivers.
//
// A model of the command, written from the image format, predicts the
// result, each tar run (the mount point it is given and the archive's
// content when gunzip reads it: the payload's bytes of the stored stream;
// each payload tested by one run before it is unpacked by another) and which
// mount points are cleared. With an allocation failing, only the
// result's range and the closing of every descriptor are checked.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/sysmacros.h>
#include <utility>
#include <vector>

#include "flash.h"
#include "flash/mtdutils.h"
#include "fuzz.h"
#include "image/image.h"
#include "image/uncompress.h"
#include "image_model.h"
#include "kdouble/kdouble.h"
#include "volumes/mounts.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr uint32_t BLOCK = 0x1000;
constexpr uint32_t BLOCKS = 8;
constexpr const char *ARCHIVE = "/tmp/bin.tgz";

// The partitions besides "firmware" (mtd0); two are mounted.
struct partition {
    int index;
    const char *name;
    const char *mount_point; // null: not mounted
};
const partition OTHERS[] = {{1, "scrub", nullptr},
                            {3, "system", "/mnt/system"},
                            {4, "modem", "/mnt/modem"},
                            {5, "data", nullptr}};

void put_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

const char *mount_point_of(const std::string &name) {
    for (const partition &o : OTHERS)
        if (name == o.name)
            return o.mount_point; // "firmware" is a partition, but not mounted either
    return nullptr;
}

// What a path names on the host, "/proc/self/fd/N" followed.
std::string named(const std::string &path) {
    std::error_code ec;
    return std::filesystem::canonical(path, ec).string();
}

std::string mounted_dir(const std::vector<std::pair<std::string, std::string>> &mounted,
                        const std::string &mount_point) {
    for (const auto &[point, dir] : mounted)
        if (point == mount_point)
            return dir;
    return "";
}

std::string host_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty tables, so every input frees what it took (the tables themselves
// are allocated once, by the first scans).
void empty_tables() {
    kd::set_file("/proc/mtd", "");
    kd::set_file("/proc/mounts", "");
    FUZZ_CHECK(mtd_scan_partitions() == 0);
    FUZZ_CHECK(scan_mounted_volumes() == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    empty_tables();
    kd::reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const unsigned options = data[0], bad = data[1];
    const uint32_t page = (options & 0x40) != 0 ? BLOCK : (options & 1) != 0 ? 2048 : 512;
    const bool seal = (options & 2) == 0;
    const unsigned fail_run = (options >> 2) & 7;
    const bool fail_alloc = (options & 0x20) != 0;
    bytes image(data + 3, data + size);

    kd::reset();
    kd::add_mtd(0, "firmware", {BLOCKS * BLOCK, BLOCK, page});
    std::string mounts = "rootfs / rootfs rw 0 0\n";
    std::vector<std::pair<std::string, std::string>> mounted; // mount point, host directory
    for (const partition &o : OTHERS) {
        kd::add_mtd(o.index, o.name, {BLOCK, BLOCK, page});
        if (o.mount_point == nullptr)
            continue;
        mounts += "/dev/mtdblock" + std::to_string(o.index) + " " + o.mount_point +
                  " jffs2 rw,relatime 0 0\n";
        const std::string dir = kd::provide_dir(std::string(o.mount_point) + "/");
        kd::add_file_system(dir, makedev(31, o.index));
        std::ofstream(dir + "/old") << "o";
        std::ofstream(dir + "/.keep") << "k";
        mounted.push_back({o.mount_point, dir});
    }
    kd::set_file("/proc/mounts", mounts);
    const std::string archive = kd::provide_file(ARCHIVE);

    const unsigned ecc = fail_alloc ? 0 : data[2];
    const bytes stream = store_partition(0, BLOCKS, BLOCK, bad, ecc, image, [&](bytes &s) {
        if (!seal || s.size() < IMAGE_HEADER_SIZE)
            return;
        const uint64_t len = image_model::le32(&s[8]);
        if (IMAGE_HEADER_SIZE + len <= s.size())
            put_le32(&s[4], image_model::checksum(&s[IMAGE_HEADER_SIZE], static_cast<size_t>(len)));
    });

    const image_model::prediction want =
        image_model::predict(stream, page, mount_point_of, fail_run);
    // Each payload is uncompressed once ("gunzip -c", reading the archive),
    // tested ("tar tf") and then unpacked ("tar xvf") from what gunzip
    // wrote; tar gets that file and the mount point as descriptors. This
    // gunzip writes nothing, so the payload tar reads holds no member.
    size_t gunzips = 0, runs = 0, tests = 0;
    kd::on_spawn([&](const std::vector<std::string> &argv) {
        if (argv[0] == "gunzip") {
            ++gunzips;
            if (!fail_alloc) {
                FUZZ_CHECK(gunzips <= want.runs.size() && gunzips == runs + 1 && tests == runs);
                FUZZ_CHECK(argv.size() == 2 && argv[1] == "-c");
                FUZZ_CHECK(named("/proc/self/fd/" + std::to_string(kd::child_input())) ==
                           named(archive));
                FUZZ_CHECK(host_text(archive) == want.runs[gunzips - 1].archive);
            }
            return 0;
        }
        const bool listing = argv.size() == 3 && argv[1] == "tf";
        ++(listing ? tests : runs);
        if (!fail_alloc) {
            const size_t n = listing ? tests : runs;
            FUZZ_CHECK(n <= want.runs.size() && n == gunzips && tests == runs + (listing ? 1 : 0));
            const image_model::tar_run &run = want.runs[n - 1];
            FUZZ_CHECK(listing || (argv.size() == 5 && argv[1] == "xvf" && argv[3] == "-C"));
            FUZZ_CHECK(host_text(argv[2]).empty());
            if (!listing)
                FUZZ_CHECK(named(argv[4]) == named(mounted_dir(mounted, run.mount_point)));
        }
        return !listing && runs == fail_run ? 1 : 0;
    });

    if (fail_alloc)
        kd::fail_alloc(1 + data[2] % 16);
    const int result = upgrader_uncompress();
    kd::fail_alloc(0);

    FUZZ_CHECK(result == 0 || result == -1);
    FUZZ_CHECK(kd::open_descriptors() == 0);
    if (!fail_alloc) {
        FUZZ_CHECK(result == want.result);
        FUZZ_CHECK(runs == want.runs.size() && tests == runs);
        for (const auto &[mount_point, dir] : mounted) {
            const bool cleared =
                std::count(want.cleared.begin(), want.cleared.end(), mount_point) != 0;
            FUZZ_CHECK(std::filesystem::exists(dir + "/old") == !cleared);
            FUZZ_CHECK(std::filesystem::exists(dir + "/.keep"));
        }
    }
    empty_tables();
    kd::reset();
    return 0;
}
