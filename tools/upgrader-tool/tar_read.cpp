/*
 * Inflates an in-memory gzip stream piece by piece and feeds it to libarchive's tar reader, then
 * turns its entries into plain member records. libarchive pulls data through a callback that calls
 * inflate_some, and callers may go on calling that directly to drain the stream. Both share one
 * gzip_source, which holds the zlib state, the output buffer and the first fault.
 */
#include "tar_read.h"

#include <cstring>

namespace {

bool gzip_magic(const unsigned char *p, size_t n) {
    return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

// A gzip fault looks like a plain end of input to libarchive; its reason stays in the source for
// the caller to check.
la_ssize_t read_inflated(archive *, void *client, const void **buffer) {
    gzip_source *s = static_cast<gzip_source *>(client);
    *buffer = s->out;
    return static_cast<la_ssize_t>(inflate_some(s));
}

} // namespace

size_t inflate_some(gzip_source *s) {
    // Repeated calls after the end or a fault keep returning 0, so a fault is not overwritten.
    if (s->ended || !s->fault.empty())
        return 0;
    if (!s->started) {
        if (!gzip_magic(s->data, s->size)) {
            s->stop(0, "not gzip-compressed");
            return 0;
        }
        // 15 is the largest window; adding 16 makes zlib expect a gzip header and check the
        // trailer.
        if (inflateInit2(&s->z, 15 + 16) != Z_OK) {
            s->stop(0, "cannot start zlib");
            return 0;
        }
        // Set only once zlib is initialised, as the destructor's inflateEnd and position() rely on
        // it.
        s->started = true;
        s->z.next_in = const_cast<unsigned char *>(s->data);
        s->z.avail_in = static_cast<uInt>(s->size);
    }
    s->z.next_out = s->out;
    s->z.avail_out = sizeof s->out;
    // Loops until there is output, because 0 would mean the end: a header or an empty gzip member
    // yields none.
    while (s->z.avail_out == sizeof s->out) {
        int status = inflate(&s->z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            // Another member may follow. Bytes behind the last one that do not start another
            // (zero padding to a block) are left unread, as the device's tar leaves them.
            if (gzip_magic(s->z.next_in, s->z.avail_in)) {
                // Keeps the input position and any output already made.
                inflateReset(&s->z);
                continue;
            }
            s->ended = true;
            break;
        }
        if (status == Z_OK)
            continue;
        if (status == Z_BUF_ERROR && s->z.avail_in == 0) {
            s->stop(s->size, "the gzip stream is cut short: it ends before its CRC and length "
                             "trailer");
        } else {
            const char *msg = s->z.msg != nullptr ? s->z.msg : "damaged";
            // Only zlib's message tells the two trailer checks apart. Each has just consumed its
            // 4-byte field, hence the - 4: if the trailer ends at byte 1000, a CRC fault is put at
            // 992 and a length fault at 996.
            if (strcmp(msg, "incorrect data check") == 0)
                s->stop(s->position() - 4, "gzip CRC error: the trailer's CRC does not match "
                                           "the data");
            else if (strcmp(msg, "incorrect length check") == 0)
                s->stop(s->position() - 4, "gzip length error: the trailer's length does not "
                                           "match the data");
            else
                s->stop(s->position(), std::string("damaged gzip stream: ") + msg);
        }
        break;
    }
    // Bytes inflated before a fault are still handed out; the next call returns 0.
    return sizeof s->out - s->z.avail_out;
}

// SOURCE must outlive the reading of A, which keeps the pointer for its callback.
bool open_tar(archive *a, gzip_source *source) {
    archive_read_support_format_tar(a);
    return archive_read_open(a, source, nullptr, read_inflated, nullptr) == ARCHIVE_OK;
}

std::string archive_why(archive *a) {
    const char *why = archive_error_string(a);
    return why != nullptr ? why : "damaged archive";
}

tar_member member_of(archive_entry *entry) {
    tar_member member{};
    const char *path = archive_entry_pathname(entry);
    member.path = path != nullptr ? path : "";
    mode_t type = archive_entry_filetype(entry);
    // Tested before the file type, since a hard link entry can also carry the type of a regular
    // file.
    const char *hardlink = archive_entry_hardlink(entry);
    member.type = hardlink != nullptr ? 'h'
                  : type == AE_IFREG  ? '-'
                  : type == AE_IFDIR  ? 'd'
                  : type == AE_IFLNK  ? 'l'
                  : type == AE_IFCHR  ? 'c'
                  : type == AE_IFBLK  ? 'b'
                  : type == AE_IFIFO  ? 'p'
                                      : '?';
    member.mode = archive_entry_perm(entry) & 07777;
    member.uid = archive_entry_uid(entry);
    member.gid = archive_entry_gid(entry);
    member.size = archive_entry_size(entry);
    member.mtime = archive_entry_mtime(entry);
    if (member.type == 'c' || member.type == 'b') {
        member.major = static_cast<uint32_t>(archive_entry_rdevmajor(entry));
        member.minor = static_cast<uint32_t>(archive_entry_rdevminor(entry));
    }
    const char *link = hardlink != nullptr ? hardlink : archive_entry_symlink(entry);
    member.link = link != nullptr ? link : "";
    return member;
}

// ".//./etc/" skips "./", "/" and "./", then loses its last '/', giving "etc"; "./" gives an empty
// name. A ".." is kept.
std::string resolved_name(const std::string &path) {
    size_t from = 0;
    for (;;) {
        if (path.compare(from, 1, "/") == 0)
            from += 1;
        else if (path.compare(from, 2, "./") == 0)
            from += 2;
        else
            break;
    }
    size_t to = path.size();
    while (to > from && path[to - 1] == '/')
        --to;
    return path.substr(from, to - from);
}
