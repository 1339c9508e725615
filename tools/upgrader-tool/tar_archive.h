// gzip-compressed tar archives, the payloads the device unpacks (libarchive).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Packs the tree under DIR (its contents, not DIR itself) as a gzip-compressed ustar archive
// into OUT. The bytes depend on the tree's names, file contents, symbolic link targets and
// execute bits only: members in byte order of their paths, owner and group 0 ("root"),
// folders 0755, files 0755 when any execute bit is set and 0644 otherwise, links 0777, every
// mtime MTIME, no time stamp in the gzip header. Regular files, folders and symbolic links
// only. False, with a message naming the path, otherwise.
bool pack_directory(const std::string &dir, int64_t mtime, FILE *out);

struct tar_member {
    std::string path;
    char type; // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, '?' other
    uint32_t mode;
    int64_t uid, gid;
    int64_t size;
    int64_t mtime;
    std::string link; // the target of a link
};

// The members of a gzip-compressed tar archive held in DATA. False with *error set when the
// bytes are not one (not gzip, a damaged stream, a damaged tar header); the members read
// before the fault are kept.
bool list_gzip_tar(const unsigned char *data, size_t size, std::vector<tar_member> *members,
                   std::string *error);
