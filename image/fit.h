// What files take on a jffs2 file system, in one definition for the device's
// "uncompress" (which refuses a payload that cannot fit before it clears
// anything) and the host tool's "image verify --device".
//
// jffs2 writes a directory entry node for every name (40 bytes and the name)
// and an inode node (68 bytes) for every 4 KiB page of a file's data, or one
// for an inode without data; each node padded to 4 bytes. The data of a node
// is compressed (lzo, then zlib, where either makes it smaller), never
// stored larger than it is.
#pragma once

#include <cstdint>

#include "image/members.h"

constexpr uint64_t JFFS2_PAGE = 4096;
constexpr uint64_t JFFS2_DIRENT_NODE = 40;
constexpr uint64_t JFFS2_INODE_NODE = 68;
constexpr unsigned long JFFS2_MAGIC = 0x72b6;

// The directory entry node of a name of NAME_LENGTH bytes.
uint64_t jffs2_dirent_bytes(uint64_t name_length);

// The inode nodes of DATA bytes stored uncompressed (a file's data, a
// symbolic link's target; 0 for a folder, a device, a FIFO).
uint64_t jffs2_inode_bytes(uint64_t data);

// The most a member takes: its name and its data uncompressed.
inline uint64_t jffs2_bytes(uint64_t name_length, uint64_t data) {
    return jffs2_dirent_bytes(name_length) + jffs2_inode_bytes(data);
}

// The least the members of a payload of PACKED bytes (its gzip stream as
// stored) take: every path's directory entry and inode node, an inode node
// for every further 4 KiB page of a file, and the data compressed no
// smaller than the payload's own gzip stream, which deflates the whole
// archive at once where jffs2 compresses each page by itself (a hard link
// takes its directory entry alone).
uint64_t jffs2_least_bytes(const member_list &members, uint64_t packed);
