// "/proc/mtd" as the kernel would list it, fed to the partition table scan.
//
// The input is the file's text. Each input is scanned twice: once as it is,
// once with one of the name copies of that scan failing. The table is then
// checked through the lookups: a slot holds its own device, an erase size
// other than 0, a name of 1 to 63 characters that the text (as far as the
// one 2047-byte read reaches) holds behind a double quote, and the lookup by
// name never passes over a lower device with that name.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flash/mtdutils.h"
#include "fuzz.h"
#include "kdouble/kdouble.h"

namespace {

constexpr int SLOTS = 32;
constexpr size_t READ_MAX = 2047;

struct slot {
    int index;
    std::string name;
};

const mtd_partition *by_block_device(int index) {
    char path[32];
    snprintf(path, sizeof path, "/dev/mtdblock%d", index);
    return mtd_find_partition_by_device_name(path);
}

// Checks the slot of one device and records it.
void check_slot(int i, const mtd_partition *p, const std::string &seen, std::vector<slot> *slots) {
    FUZZ_CHECK(p->device_index == i);
    FUZZ_CHECK(p->erase_size != 0);
    FUZZ_CHECK(p->name != nullptr);
    const size_t len = strlen(p->name);
    FUZZ_CHECK(len >= 1 && len <= 63);
    FUZZ_CHECK(strchr(p->name, '"') == nullptr);
    FUZZ_CHECK(seen.find('"' + std::string(p->name)) != std::string::npos);
    const mtd_partition *by_name = mtd_find_partition_by_name(p->name);
    FUZZ_CHECK(by_name != nullptr && by_name->device_index <= i);
    FUZZ_CHECK(strcmp(by_name->name, p->name) == 0);
    slots->push_back({i, p->name});
}

// Every slot, by the path of its block device.
std::vector<slot> check_table(const std::string &seen) {
    std::vector<slot> slots;
    for (int i = 0; i < SLOTS; ++i)
        if (const mtd_partition *p = by_block_device(i))
            check_slot(i, p, seen, &slots);
    for (int i : {SLOTS, 99})
        FUZZ_CHECK(by_block_device(i) == nullptr);
    if (!slots.empty()) {
        char path[32];
        snprintf(path, sizeof path, "/dev/mtd%d", slots[0].index);
        FUZZ_CHECK(mtd_find_partition_by_device_name(path) == nullptr);
    }
    return slots;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    // The slot array is allocated once, by the first scan; every later scan
    // allocates only the name copies.
    kd::set_file("/proc/mtd", "");
    FUZZ_CHECK(mtd_scan_partitions() == 0);
    kd::reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // What the scan can see: one read, and the parse stops at a zero byte.
    const std::string seen = text.substr(0, READ_MAX);

    kd::reset();
    kd::set_file("/proc/mtd", text);
    const uint32_t before = kd::alloc_calls();
    const int count = mtd_scan_partitions();
    const uint32_t copies = kd::alloc_calls() - before;
    FUZZ_CHECK(count >= 0);
    const std::vector<slot> slots = check_table(seen);
    FUZZ_CHECK(slots.size() <= static_cast<size_t>(count));

    if (copies > 0) {
        // The copies made before the failing one stay findable.
        kd::fail_alloc(static_cast<int>(1 + fuzz_hash(data, size) % copies));
        errno = 0;
        FUZZ_CHECK(mtd_scan_partitions() == -1);
        FUZZ_CHECK(errno == ENOMEM);
        kd::fail_alloc(0);
        std::vector<slot> left;
        for (const slot &s : slots)
            if (const mtd_partition *p = by_block_device(s.index))
                check_slot(s.index, p, seen, &left);
        FUZZ_CHECK(left.size() < slots.size() || slots.size() < static_cast<size_t>(count));
    }

    // An empty table again, so every input frees what it took.
    kd::set_file("/proc/mtd", "");
    FUZZ_CHECK(mtd_scan_partitions() == 0);
    for (const slot &s : slots)
        FUZZ_CHECK(mtd_find_partition_by_name(s.name.c_str()) == nullptr);
    kd::reset();
    return 0;
}
