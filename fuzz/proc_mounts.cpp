// "/proc/mounts" as the kernel would list it, fed to the mounted volume scan.
//
// The input is the file's text. The scan is compared with a model of the
// parse written from the file's rules (the whole text; from each line's
// start the first four blank-separated fields, widths 63, any, 63 and 127, a
// short line borrowing from the next; the kernel's escapes decoded in the
// first two; every line kept): every
// volume of the model is found by its device and by its mount point, and the
// lookup returns the first volume listing it. Then the first volume is
// unmounted and must no longer be found, unless a later line lists it too.
// Last, the same text is scanned with one of its allocations failing: the
// scan fails with ENOMEM and finds nothing.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "kdouble/kdouble.h"
#include "volumes/mounts.h"

namespace {

constexpr size_t WIDTHS[4] = {63, SIZE_MAX, 63, 127}; // the mount point: any length

struct volume {
    std::string field[4]; // device, mount point, file system, options
};

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The kernel's escapes of a blank, a tab, a line end and a backslash
// decoded, left to right, each once.
std::string decoded(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size();) {
        const std::string code = field.substr(i, 4);
        const char c = code == "\\040"   ? ' '
                       : code == "\\011" ? '\t'
                       : code == "\\012" ? '\n'
                       : code == "\\134" ? '\\'
                                         : '\0';
        if (c != '\0') {
            out += c;
            i += 4;
        } else {
            out += field[i++];
        }
    }
    return out;
}

// The volumes the scan must record, in order.
std::vector<volume> model(const std::string &text) {
    const std::string &seen = text;
    std::vector<volume> volumes;
    size_t line = 0;
    while (line < seen.size()) {
        // The fields are taken as from a C text: a zero byte ends it.
        const size_t end = std::min(seen.find('\0', line), seen.size());
        volume v;
        size_t at = line;
        int found = 0;
        for (; found < 4; ++found) {
            while (at < end && blank(seen[at]))
                ++at;
            if (at == end)
                break;
            const size_t start = at;
            while (at < end && !blank(seen[at]) && at - start < WIDTHS[found])
                ++at;
            v.field[found] = seen.substr(start, at - start);
        }
        if (found == 4) {
            v.field[0] = decoded(v.field[0]);
            v.field[1] = decoded(v.field[1]);
            volumes.push_back(v);
        }
        const size_t newline = seen.find('\n', line);
        if (newline == std::string::npos)
            break;
        line = newline + 1;
    }
    return volumes;
}

void check_volume(const mounted_volume *got, const volume &want) {
    FUZZ_CHECK(got != nullptr);
    const char *fields[4] = {got->device, got->mount_point, got->filesystem, got->flags};
    for (int i = 0; i < 4; ++i)
        FUZZ_CHECK(fields[i] != nullptr && want.field[i] == fields[i]);
}

// The lookup found the volume of the model it had to, or nothing when there is none.
void check_found(const mounted_volume *got, const volume *want) {
    if (want == nullptr)
        FUZZ_CHECK(got == nullptr);
    else
        check_volume(got, *want);
}

// The first volume of the model (from index from on) whose field k is text.
const volume *first_with(const std::vector<volume> &volumes, size_t from, int k,
                         const std::string &text) {
    for (size_t i = from; i < volumes.size(); ++i)
        if (volumes[i].field[k] == text)
            return &volumes[i];
    return nullptr;
}

void check_lookups(const std::vector<volume> &volumes) {
    for (const volume &v : volumes) {
        for (int k : {0, 1}) {
            mounted_volume *got = k == 0 ? find_mounted_volume_by_device(v.field[k].c_str())
                                         : find_mounted_volume_by_mount_point(v.field[k].c_str());
            check_found(got, first_with(volumes, 0, k, v.field[k]));
        }
        // A text one character longer is not the same field.
        const std::string longer = v.field[0] + "x";
        if (first_with(volumes, 0, 0, longer) == nullptr)
            FUZZ_CHECK(find_mounted_volume_by_device(longer.c_str()) == nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    // The entry array is allocated once, by the first scan.
    kd::set_file("/proc/mounts", "");
    FUZZ_CHECK(scan_mounted_volumes() == 0);
    kd::reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::vector<volume> volumes = model(text);

    kd::reset();
    kd::set_file("/proc/mounts", text);
    const uint32_t before = kd::alloc_calls();
    FUZZ_CHECK(scan_mounted_volumes() == 0);
    // The text (grown as it is read), the table's growth, four copies a volume.
    const uint32_t copies = kd::alloc_calls() - before;
    FUZZ_CHECK(copies >= 1 + 4 * volumes.size());
    check_lookups(volumes);

    if (!volumes.empty()) {
        mounted_volume *first = find_mounted_volume_by_device(volumes[0].field[0].c_str());
        FUZZ_CHECK(unmount_mounted_volume(first) == 0);
        FUZZ_CHECK(first->device == nullptr && first->mount_point == nullptr);
        const std::string &device = volumes[0].field[0], &mount_point = volumes[0].field[1];
        check_found(find_mounted_volume_by_device(device.c_str()),
                    first_with(volumes, 1, 0, device));
        check_found(find_mounted_volume_by_mount_point(mount_point.c_str()),
                    first_with(volumes, 1, 1, mount_point));
    }

    {
        // A scan as the last one: the same allocations, one of them failing.
        FUZZ_CHECK(scan_mounted_volumes() == 0);
        kd::fail_alloc(static_cast<int>(1 + fuzz_hash(data, size) % (4 * volumes.size() + 1)));
        errno = 0;
        FUZZ_CHECK(scan_mounted_volumes() == -1 && errno == ENOMEM);
        kd::fail_alloc(0);
        for (const volume &v : volumes)
            FUZZ_CHECK(find_mounted_volume_by_mount_point(v.field[1].c_str()) == nullptr);
    }

    // An empty table again, so every input frees what it took.
    kd::set_file("/proc/mounts", "");
    FUZZ_CHECK(scan_mounted_volumes() == 0);
    for (const volume &v : volumes)
        FUZZ_CHECK(find_mounted_volume_by_device(v.field[0].c_str()) == nullptr);
    kd::reset();
    return 0;
}
