// The process-wide table of flash partitions from "/proc/mtd": lookups by
// name and by block device, the kernel's geometry of one partition, and the
// mount of a partition's block device.
#include "flash/mtdutils.h"

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owners.h"
#include "flash/mtd_device.h"

using mtd_detail::format_device;
using mtd_detail::open_device;

namespace {

// Keeps one partition table for the whole process and answers lookups from it. A scan reads the
// kernel's text and hands it to the parser, which empties the table and files each device under
// the slot of its own number. The two lookups return pointers into the table, not copies, and find
// nothing before the first scan. A later scan or parse frees the names and refills the same slots,
// so results must not be kept across it. The geometry query and the mount take such a pointer and
// use its device number. No lock guards the table.
constexpr int32_t MTD_SLOTS = 32;
// The extra byte holds the NUL when a read fills the rest of the buffer.
constexpr size_t PROC_MTD_BUFFER = MTD_PROC_READ_MAX + 1;

// The process-wide partition table: slot N holds MTD device N.
struct mtd_state {
    // Null until the first scan or parse. The array is then kept and never resized, so slot
    // addresses stay the same while their contents change.
    mtd_partition *partitions;
    int32_t slot_count;
    int32_t partition_count;
};

// A count of -1 means no successful scan yet; 0 means a scan that found no partition.
mtd_state g_mtd_state = {nullptr, 0, -1};

bool slot_in_use(const mtd_partition &p) {
    return p.device_index >= 0 && p.name != nullptr;
}

// Allocates the table once and empties it. 0, or -1 with errno ENOMEM.
int empty_table(mtd_state &state) {
    if (state.partitions == nullptr) {
        // Zeroed memory makes every name null, so the free in the loop below is harmless on the
        // first pass.
        void *slots = calloc(MTD_SLOTS, sizeof(mtd_partition));
        if (slots == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        state.partitions = static_cast<mtd_partition *>(slots);
        state.slot_count = MTD_SLOTS;
    }

    state.partition_count = 0;
    for (int32_t i = 0; i < state.slot_count; ++i) {
        free(state.partitions[i].name);
        state.partitions[i].name = nullptr;
        // Device 0 is valid, so an empty slot needs -1 here.
        state.partitions[i].device_index = -1;
    }
    return 0;
}

} // namespace

int mtd_scan_partitions() {
    mtd_state &state = g_mtd_state;
    // Emptying before the open means a failed read leaves no entries of an older scan behind.
    if (empty_table(state) != 0)
        return -1;

    char text[PROC_MTD_BUFFER];
    ssize_t got;
    {
        fd_guard fd(open("/proc/mtd", O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0) {
            state.partition_count = -1;
            return -1;
        }
        got = read(fd.fd, text, sizeof text - 1);
        if (got < 0) {
            state.partition_count = -1;
            return -1;
        }
    }
    text[got] = '\0';
    return mtd_parse_partitions(text, static_cast<size_t>(got));
}

// The text must end in a NUL because sscanf reads it as a string; length only bounds the walk from
// line to line. For example, mtd3: 00500000 00020000 "data" fills slot 3 with size 5242880 and
// erase size 131072. The heading line does not match and is passed over.
int mtd_parse_partitions(const char *text, size_t length) {
    mtd_state &state = g_mtd_state;
    if (empty_table(state) != 0)
        return -1;

    const char *line = text;
    size_t left = length;
    while (left > 0) {
        int index;
        unsigned int size, erase_size;
        char name[64];
        // A partition without an erase size cannot be read or written.
        if (sscanf(line, "mtd%d: %x %x \"%63[^\"]", &index, &size, &erase_size, name) == 4 &&
            index >= 0 && index < state.slot_count && erase_size != 0) {
            mtd_partition &slot = state.partitions[index];
            free(slot.name); // a device listed twice keeps its last line
            slot.name = nullptr;
            slot.device_index = index;
            slot.size = size;
            slot.erase_size = erase_size;
            slot.name = strdup(name);
            if (slot.name == nullptr) {
                // Takes the slot back, so that lookups pass over an entry without a name.
                slot.device_index = -1;
                errno = ENOMEM;
                state.partition_count = -1;
                return -1;
            }
            ++state.partition_count;
        }
        const char *newline = static_cast<const char *>(memchr(line, '\n', left));
        if (newline == nullptr)
            break;
        left -= static_cast<size_t>(newline + 1 - line);
        line = newline + 1;
    }
    return state.partition_count;
}

const mtd_partition *mtd_find_partition_by_name(const char *name) {
    const mtd_state &state = g_mtd_state;
    if (state.partitions == nullptr || name == nullptr)
        return nullptr;
    for (int32_t i = 0; i < state.slot_count; ++i) {
        const mtd_partition &p = state.partitions[i];
        if (slot_in_use(p) && strcmp(p.name, name) == 0)
            return &p;
    }
    return nullptr;
}

const mtd_partition *mtd_find_partition_by_device_name(const char *device) {
    const mtd_state &state = g_mtd_state;
    if (state.partitions == nullptr || device == nullptr)
        return nullptr;
    for (int32_t i = 0; i < state.slot_count; ++i) {
        const mtd_partition &p = state.partitions[i];
        if (!slot_in_use(p))
            continue;
        // The whole path is compared, so "/dev/mtdblock1" does not match device 10.
        char path[64];
        format_device(path, sizeof path, "/dev/mtdblock%d", p.device_index);
        if (strcmp(path, device) == 0)
            return &p;
    }
    return nullptr;
}

// Each output pointer may be null, and on failure none of the outputs is written.
int mtd_partition_info(const mtd_partition *partition, uint32_t *total_size, uint32_t *erase_size,
                       uint32_t *write_size) {
    mtd_info_user info;
    {
        fd_guard fd(open_device(partition, O_RDONLY));
        if (fd.fd < 0)
            return -1;
        if (ioctl(fd.fd, MEMGETINFO, &info) != 0)
            return -1;
    }
    if (total_size != nullptr)
        *total_size = info.size;
    if (erase_size != nullptr)
        *erase_size = info.erasesize;
    if (write_size != nullptr)
        *write_size = info.writesize;
    return 0;
}

int mtd_mount_partition(const mtd_partition *partition, const char *mount_point,
                        const char *filesystem, int read_only) {
    const unsigned long flags = MS_NODEV | MS_NOATIME | MS_NODIRATIME;
    char device[64];
    format_device(device, sizeof device, "/dev/mtdblock%d", partition->device_index);

    // A nonzero read_only skips this attempt; a refused writable mount falls through to the
    // read-only one and can still return 0.
    bool mounted = read_only == 0 && mount(device, mount_point, filesystem, flags, nullptr) == 0;
    if (!mounted) {
        if (mount(device, mount_point, filesystem, flags | MS_RDONLY, nullptr) != 0) {
            int saved = errno;
            printf("Failed to mount %s on %s: %s\n", device, mount_point, strerror(saved));
            errno = saved;
            return -1;
        }
        printf("Mount %s on %s read-only\n", device, mount_point);
    }

    struct stat info;
    // Runs after the mount, so it sees the root of the mounted filesystem and not the directory
    // underneath.
    if (stat(mount_point, &info) != 0)
        return -1;
    if ((info.st_mode & 0111) == 0111)
        return 0;
    printf("Fixing execute permissions for %s\n", mount_point);
    // The mask keeps the permission and set-id bits without the file type: 0750 becomes 0751.
    if (chmod(mount_point, (info.st_mode & 07777) | 0111) != 0) {
        int saved = errno;
        printf("Couldn't fix permissions for %s: %s\n", mount_point, strerror(saved));
        errno = saved;
        return -1;
    }
    return 0;
}
