// gzip-compressed tar archives, the payloads the device unpacks (zlib for the gzip stream,
// libarchive for the tar stream).
// Packing is tar_pack.cpp, listing tar_list.cpp, unpacking tar_extract.cpp; the gzip reader they
// share is tar_read.cpp, the device tables devtable.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "devtable.h"

// Packs the tree under DIR (its contents, not DIR itself) as a gzip-compressed ustar archive
// into OUT. The bytes depend on the tree's names, file contents, symbolic link targets and
// permission bits (setuid, setgid and sticky included), and on TABLE: members in byte order
// of their paths, owner and group 0 ("root") unless TABLE sets them, links 0777, every mtime
// MTIME, no time stamp in the gzip header. The tree holds regular files, folders and symbolic
// links; TABLE sets owners and modes of listed paths and adds folders, device nodes and FIFOs.
// False, with a message naming the path or WHAT (the entry packed, since one table serves
// every folder) and the table line, otherwise.
bool pack_directory(const std::string &dir, const std::vector<devtable_line> &table, int64_t mtime,
                    const std::string &what, FILE *out);

struct tar_member {
    std::string path;
    // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' character device, 'b' block
    // device, 'p' FIFO, '?' other
    char type;
    uint32_t mode; // the permission bits, 07777
    int64_t uid, gid;
    int64_t size;
    int64_t mtime;
    uint32_t major, minor; // of a device
    std::string link;      // the target of a link
};

// What a gzip tar payload holds, read to its end: the gzip stream (every member) to its CRC and
// length trailer, the tar stream to its end-of-archive marker.
struct gzip_tar_listing {
    std::vector<tar_member> members; // those read before a fault too
    bool ok = false;
    std::string error;     // the first fault, when not ok
    size_t error_at = 0;   // ... its offset in the payload (the compressed bytes)
    uint64_t unpacked = 0; // the bytes of the regular files
    uint64_t jffs2 = 0;    // what the members take on jffs2, uncompressed (jffs2_bytes)
};

gzip_tar_listing list_gzip_tar(const unsigned char *data, size_t size);

// What one member takes on a jffs2 file system that stores it uncompressed: a directory entry
// node (40 bytes and the name), an inode node (68 bytes) for every 4 KiB page of a file's data
// or a link's target (one for a member without data), each with its data, padded to 4 bytes.
uint64_t jffs2_bytes(const tar_member &member);

// How extract_gzip_tar treats what only a root file system needs.
enum class extract_mode {
    // The default: files owned by whoever unpacks, no setuid or setgid bits, no device nodes
    // (each left out is counted in a note), so that not even root makes a setuid file or a
    // device node out of an image.
    plain,
    // As the archive says: owners (when run as root), setuid and setgid bits, device nodes.
    root_fs,
};

// Unpacks the gzip tar payload in DATA into the folder DIR, which must be missing or empty.
// The archive is read to its end first; members are written into a new folder beside DIR, mode
// 0700 while it fills, renamed to DIR at the end, with libarchive's secure extraction (no "..",
// no absolute paths, no writes through symbolic links), so a hostile or broken archive leaves
// nothing. FILE and ENTRY name the payload in messages, OFFSET its place in FILE (the offsets
// of messages are those of FILE). False, with a message, otherwise.
bool extract_gzip_tar(const unsigned char *data, size_t size, const std::string &file,
                      const std::string &entry, size_t offset, const std::string &dir,
                      extract_mode mode);
