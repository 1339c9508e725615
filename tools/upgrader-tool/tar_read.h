// Reading a gzip tar payload: the gzip stream inflated by zlib for libarchive's tar reader,
// and the members as the device's tar sees them. Shared by the listing and the extraction.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <cstddef>
#include <string>
#include <zlib.h>

#include "tar_archive.h"

struct archive_reader {
    archive *handle = archive_read_new();
    archive_reader() = default;
    archive_reader(const archive_reader &) = delete;
    archive_reader &operator=(const archive_reader &) = delete;
    ~archive_reader() { archive_read_free(handle); }
};

struct gzip_source {
    const unsigned char *data;
    size_t size;
    z_stream z{};
    bool started = false, ended = false;
    std::string fault;
    size_t fault_at = 0;
    unsigned char out[65536];

    gzip_source(const unsigned char *d, size_t n) : data(d), size(n) {}
    gzip_source(const gzip_source &) = delete;
    gzip_source &operator=(const gzip_source &) = delete;
    ~gzip_source() {
        if (started)
            inflateEnd(&z);
    }
    size_t position() const { return started ? size - z.avail_in : 0; }
    void stop(size_t at, const std::string &why) {
        fault = why;
        fault_at = at;
    }
};

// The next inflated bytes into source->out: their count, 0 at the end or at a fault.
size_t inflate_some(gzip_source *s);

// A reader of the tar stream inside SOURCE; false when libarchive refuses it.
bool open_tar(archive *a, gzip_source *source);

// libarchive's reason for the last fault of A.
std::string archive_why(archive *a);

tar_member member_of(archive_entry *entry);

// A member's name as the device's tar resolves it below the folder: without leading "/" and
// "./" or a trailing "/".
std::string resolved_name(const std::string &path);
