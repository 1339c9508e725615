// gzip-compressed tar archives, the payloads the device unpacks (zlib for the gzip stream,
// libarchive for the tar stream).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One line of a device table (the makedevs / genext2fs format): NAME TYPE MODE UID GID MAJOR
// MINOR START INCREMENT COUNT, TYPE one of f (a file of the tree), d (a folder, added when
// missing), c and b (character and block devices), p (a FIFO); MODE in octal; '-' for 0 in the
// last five fields. With a COUNT above 1 a device line names COUNT nodes NAME<START>,
// NAME<START + 1>, ..., their minor numbers MINOR, MINOR + INCREMENT, ...
struct devtable_line {
    std::string where; // "FILE: line N", for messages
    std::string name;  // the path below the tree's root, without the leading '/'
    char type;
    uint32_t mode, uid, gid, major, minor, start, increment, count;
};

// The lines of the device table in PATH; blank lines and lines starting with '#' are left
// out. False, with a message naming the line, for a line that is not one.
bool read_devtable(const std::string &path, std::vector<devtable_line> *lines);

// Packs the tree under DIR (its contents, not DIR itself) as a gzip-compressed ustar archive
// into OUT. The bytes depend on the tree's names, file contents, symbolic link targets and
// permission bits (setuid, setgid and sticky included), and on TABLE: members in byte order
// of their paths, owner and group 0 ("root") unless TABLE sets them, links 0777, every mtime
// MTIME, no time stamp in the gzip header. The tree holds regular files, folders and symbolic
// links; TABLE sets owners and modes of listed paths and adds folders, device nodes and FIFOs.
// False, with a message naming the path or the table line, otherwise.
bool pack_directory(const std::string &dir, const std::vector<devtable_line> &table, int64_t mtime,
                    FILE *out);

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
};

gzip_tar_listing list_gzip_tar(const unsigned char *data, size_t size);

// Unpacks the gzip tar payload in DATA into the folder DIR, which must be missing or empty.
// The archive is read to its end first; members are written into a new folder beside DIR,
// renamed to DIR at the end, with libarchive's secure extraction (no "..", no absolute paths,
// no writes through symbolic links), so a hostile or broken archive leaves nothing. False,
// with a message, otherwise.
bool extract_gzip_tar(const unsigned char *data, size_t size, const std::string &what,
                      const std::string &dir);
