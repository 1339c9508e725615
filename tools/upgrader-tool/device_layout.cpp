#include "device_layout.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "image/image.h"

namespace {

// The device reads each of the two texts with one read of at most 2047 bytes.
constexpr size_t DEVICE_READ = 2047;
constexpr int DEVICE_SLOTS = 32;

std::vector<std::string> lines_of(const std::string &text) {
    std::string head = text.substr(0, DEVICE_READ);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos)
            end = head.size();
        lines.push_back(head.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool read_text(const std::string &path, std::string *text) {
    std::vector<unsigned char> bytes;
    if (!read_whole(path, &bytes))
        return false;
    text->assign(bytes.begin(), bytes.end());
    return true;
}

[[gnu::format(printf, 2, 3)]] void refuse(layout_verdict *verdict, const char *format, ...) {
    if (!verdict->ok)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    verdict->ok = false;
    verdict->fault = text;
}

} // namespace

std::vector<device_partition> parse_proc_mtd(const std::string &text) {
    std::vector<device_partition> partitions;
    for (const std::string &line : lines_of(text)) {
        device_partition p{};
        unsigned size = 0, erase = 0, write = 0;
        char name[64] = {};
        int used = 0;
        if (sscanf(line.c_str(), "mtd%d: %x %x %x \"%63[^\"]%n", &p.index, &size, &erase, &write,
                   name, &used) == 5 &&
            used > 0) {
            p.write_size = write;
        } else if (sscanf(line.c_str(), "mtd%d: %x %x \"%63[^\"]", &p.index, &size, &erase, name) !=
                   4) {
            continue;
        }
        if (p.index < 0 || p.index >= DEVICE_SLOTS)
            continue;
        p.size = size;
        p.erase_size = erase;
        p.name = name;
        // A later line for the same device takes its slot, as on the device.
        bool replaced = false;
        for (device_partition &old : partitions) {
            if (old.index == p.index) {
                old = p;
                replaced = true;
            }
        }
        if (!replaced)
            partitions.push_back(p);
    }
    return partitions;
}

std::vector<device_mount> parse_proc_mounts(const std::string &text) {
    std::vector<device_mount> mounts;
    for (const std::string &line : lines_of(text)) {
        char device[64] = {}, mount_point[64] = {};
        if (sscanf(line.c_str(), "%63s %63s", device, mount_point) == 2 &&
            mounts.size() < DEVICE_SLOTS)
            mounts.push_back({device, mount_point});
    }
    return mounts;
}

bool read_device_layout(const std::string &mtd_file, const std::string &mounts_file,
                        device_layout *layout) {
    layout->mtd_file = mtd_file;
    layout->mounts_file = mounts_file;
    std::string text;
    if (!read_text(mtd_file, &text))
        return false;
    layout->partitions = parse_proc_mtd(text);
    if (find_partition(*layout, "firmware") == nullptr) {
        complain("%s: no partition \"firmware\" in this /proc/mtd text", mtd_file.c_str());
        return false;
    }
    if (!mounts_file.empty()) {
        if (!read_text(mounts_file, &text))
            return false;
        layout->mounts = parse_proc_mounts(text);
    }
    return true;
}

const device_partition *find_partition(const device_layout &layout, const std::string &name) {
    // The device walks its slots in the order of the device numbers.
    const device_partition *found = nullptr;
    for (const device_partition &p : layout.partitions) {
        if (p.name == name && (found == nullptr || p.index < found->index))
            found = &p;
    }
    return found;
}

uint64_t default_bad_blocks(uint64_t blocks) {
    return (blocks * 20 + 1023) / 1024;
}

layout_verdict check_layout(const device_layout &layout, uint64_t image_size,
                            const std::vector<layout_entry> &entries, int64_t bad_blocks) {
    layout_verdict verdict;
    const device_partition *firmware = find_partition(layout, "firmware");
    uint64_t erase = firmware->erase_size != 0 ? firmware->erase_size : 1;
    verdict.firmware_blocks = firmware->size / erase;
    verdict.image_blocks = (image_size + erase - 1) / erase;
    verdict.bad_blocks = bad_blocks >= 0 ? static_cast<uint64_t>(bad_blocks)
                                         : default_bad_blocks(verdict.firmware_blocks);
    uint64_t usable = verdict.bad_blocks < verdict.firmware_blocks
                          ? verdict.firmware_blocks - verdict.bad_blocks
                          : 0;
    if (verdict.image_blocks > usable)
        refuse(&verdict,
               "the image of %" PRIu64 " bytes takes %" PRIu64 " blocks of %" PRIu64
               " bytes; \"firmware\" has %" PRIu64 ", %" PRIu64 " of them kept for bad blocks",
               image_size, verdict.image_blocks, erase, verdict.firmware_blocks,
               verdict.bad_blocks);
    for (const layout_entry &e : entries) {
        if ((e.flags & PTN_FLAG_COMPRESSED) == 0)
            continue;
        const char *name = e.name.c_str();
        const device_partition *p = find_partition(layout, e.name);
        if (p == nullptr) {
            refuse(&verdict, "entry %zu (%s): the device has no partition '%s'", e.index, name,
                   name);
            break;
        }
        if (!layout.mounts_file.empty()) {
            char device[64];
            snprintf(device, sizeof device, "/dev/mtdblock%d", p->index);
            bool mounted = false;
            for (const device_mount &m : layout.mounts)
                mounted = mounted || m.device == device;
            if (!mounted) {
                refuse(&verdict,
                       "entry %zu (%s): no file system is mounted from %s, the block device "
                       "of partition '%s'",
                       e.index, name, device, name);
                break;
            }
        }
        if (e.sized && e.unpacked > p->size) {
            refuse(&verdict,
                   "entry %zu (%s): its files take %" PRIu64 " bytes, more than the %" PRIu64
                   " bytes of partition '%s'",
                   e.index, name, e.unpacked, p->size, name);
            break;
        }
    }
    return verdict;
}
