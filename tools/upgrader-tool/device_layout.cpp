/*
 * Judges whether an image fits a device by looking names up in the partition and mount tables that
 * the device's own parsers fill. read_device_layout must have succeeded before check_layout is
 * called, because the lookups use those tables and not the device_layout, which carries only the
 * file names. An empty mounts_file there turns the mount and jffs2 checks off. The verdict holds
 * the first fault found.
 */
#include "device_layout.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "flash/mtdutils.h"
#include "image/image.h"
#include "volumes/mounts.h"

namespace {

// The device's one read: the first bytes of the text, and the '\0' its parsers stop at.
std::string device_read(const std::vector<unsigned char> &bytes, size_t most) {
    return std::string(bytes.begin(),
                       bytes.begin() + static_cast<long>(std::min(most, bytes.size())));
}

[[gnu::format(printf, 2, 3)]] void refuse(layout_verdict *verdict, const char *format, ...) {
    // Later faults are dropped, so an image that is too large keeps that message even when an
    // entry fails afterwards.
    if (!verdict->ok)
        return;
    va_list args;
    va_start(args, format);
    verdict->fault = format_text(format, args);
    va_end(args);
    verdict->ok = false;
}

} // namespace

bool read_device_layout(const std::string &mtd_file, const std::string &mounts_file,
                        device_layout *layout) {
    layout->mtd_file = mtd_file;
    layout->mounts_file = mounts_file;
    std::vector<unsigned char> bytes;
    if (!read_whole(mtd_file, &bytes))
        return false;
    std::string text = device_read(bytes, MTD_PROC_READ_MAX);
    if (mtd_parse_partitions(text.c_str(), text.size()) < 0) {
        complain("%s: %s", mtd_file.c_str(), strerror(errno));
        return false;
    }
    // check_layout uses this partition without testing for null, so a text without it has to be
    // refused here.
    if (mtd_find_partition_by_name("firmware") == nullptr) {
        complain("%s: no partition \"firmware\" in this /proc/mtd text", mtd_file.c_str());
        return false;
    }
    if (!mounts_file.empty()) {
        bytes.clear();
        if (!read_whole(mounts_file, &bytes))
            return false;
        // The device reads the whole of its /proc/mounts.
        text.assign(bytes.begin(), bytes.end());
        if (parse_mounted_volumes(text.c_str(), text.size(), nullptr) != 0) {
            complain("%s: %s", mounts_file.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

uint64_t default_bad_blocks(uint64_t blocks) {
    // Adding 1023 rounds up: 100 blocks give 3023 / 1024 = 2, a single block gives 1, and 0 stays
    // 0.
    return (blocks * 20 + 1023) / 1024;
}

uint64_t jffs2_capacity(uint64_t size, uint64_t erase) {
    constexpr uint64_t PAGE = 4096;
    // No room would be left in a block of this size. The test also keeps an erase size of 0 out of
    // the divisions below.
    if (erase <= PAGE)
        return 0;
    const uint64_t blocks = size / erase;
    // For 16 MiB in 128 KiB blocks, blocks is 128 and kept is 2 + (335544 + 12800 + 131071) /
    // 131072 = 5. That leaves 123 * 126976 = 15618048 bytes.
    const uint64_t kept = 2 + (size / 50 + blocks * 100 + erase - 1) / erase;
    // The values are unsigned, so a partition with no more blocks than are kept must give 0
    // instead of wrapping.
    return blocks > kept ? (blocks - kept) * (erase - PAGE) : 0;
}

layout_verdict check_layout(const device_layout &layout, uint64_t image_size,
                            const std::vector<layout_entry> &entries, int64_t bad_blocks) {
    layout_verdict verdict;
    const mtd_partition *firmware = mtd_find_partition_by_name("firmware");
    // An erase size of 0 would divide by zero; with 1 the block counts become byte counts.
    uint64_t erase = firmware->erase_size != 0 ? firmware->erase_size : 1;
    verdict.firmware_blocks = firmware->size / erase;
    // Rounded up, since a partly filled last block still takes a whole one.
    verdict.image_blocks = (image_size + erase - 1) / erase;
    verdict.bad_blocks = bad_blocks >= 0 ? static_cast<uint64_t>(bad_blocks)
                                         : default_bad_blocks(verdict.firmware_blocks);
    uint64_t usable = verdict.bad_blocks < verdict.firmware_blocks
                          ? verdict.firmware_blocks - verdict.bad_blocks
                          : 0;
    // There is no return here: the entries are still looked at, but refuse keeps this fault.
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
        const mtd_partition *p = mtd_find_partition_by_name(name);
        if (p == nullptr) {
            refuse(&verdict, "entry %zu (%s): the device has no partition '%s'", e.index, name,
                   name);
            break;
        }
        if (!layout.mounts_file.empty()) {
            char device[64];
            // The mount is looked up by block device, not by directory: a partition with index 5
            // must be mounted from /dev/mtdblock5.
            snprintf(device, sizeof device, "/dev/mtdblock%d", p->device_index);
            const mounted_volume *mount = find_mounted_volume_by_device(device);
            if (mount == nullptr) {
                refuse(&verdict,
                       "entry %zu (%s): no file system is mounted from %s, the block device "
                       "of partition '%s'",
                       e.index, name, device, name);
                break;
            }
            const uint64_t room = jffs2_capacity(p->size, p->erase_size);
            // Exactly filling the room is accepted. An entry whose unpacked size is unknown skips
            // this and the next size check.
            if (e.sized && strcmp(mount->filesystem, "jffs2") == 0 && e.jffs2 > room) {
                refuse(&verdict,
                       "entry %zu (%s): its files take %" PRIu64 " bytes on jffs2 (nodes "
                       "included, uncompressed), more than the %" PRIu64
                       " bytes jffs2 writes on partition '%s'",
                       e.index, name, e.jffs2, room, name);
                break;
            }
        }
        // Applies whether or not the mounts are known, and also to a jffs2 entry that passed
        // above.
        if (e.sized && e.unpacked > p->size) {
            refuse(&verdict,
                   "entry %zu (%s): its files take %" PRIu64 " bytes, more than the %" PRIu64
                   " bytes of partition '%s'",
                   e.index, name, e.unpacked, uint64_t{p->size}, name);
            break;
        }
    }
    return verdict;
}
