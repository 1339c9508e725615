/*
 * Adds up jffs2 node sizes, for a single name or inode and as a lower bound for a whole member
 * list.
 */
#include "image/fit.h"

#include <cstring>

namespace {

uint64_t padded4(uint64_t n) {
    return (n + 3) / 4 * 4;
}

} // namespace

uint64_t jffs2_dirent_bytes(uint64_t name_length) {
    return padded4(JFFS2_DIRENT_NODE + name_length);
}

uint64_t jffs2_inode_bytes(uint64_t data) {
    if (data == 0)
        return JFFS2_INODE_NODE;
    // The last page, even a full one, stays out of this count: 4096 bytes give 0 and one node of
    // 4164, 4097 give 1 and 4164 + 72.
    const uint64_t full = (data - 1) / JFFS2_PAGE;
    return full * (JFFS2_INODE_NODE + JFFS2_PAGE) +
           padded4(JFFS2_INODE_NODE + data - full * JFFS2_PAGE);
}

uint64_t jffs2_least_bytes(const member_list &members, uint64_t packed) {
    uint64_t bytes = packed + members.further_pages * JFFS2_INODE_NODE;
    for (size_t i = 0; i < members.count; ++i) {
        const char *path = members.names + members.entries[i].at;
        if (path[0] == '\0')
            continue; // the folder itself is there already
        const char *slash = strrchr(path, '/');
        bytes += jffs2_dirent_bytes(strlen(slash != nullptr ? slash + 1 : path));
        bytes += JFFS2_INODE_NODE;
    }
    // A hard link is a directory entry for an inode another member made.
    const uint64_t links = members.link_count * JFFS2_INODE_NODE;
    // The loop charged links an inode node too; the comparison keeps the unsigned subtraction from
    // wrapping.
    return bytes > links ? bytes - links : 0;
}
