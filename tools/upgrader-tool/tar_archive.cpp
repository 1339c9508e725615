/*
 * Packs a folder plus a device table into a gzip-compressed tar, and lists or extracts such an
 * archive from memory. Packing gathers all members in a sorted map, lets the table change or add
 * entries, and only then writes, so the result does not hang on directory order. Reading inflates
 * with zlib in inflate_some, which feeds libarchive's tar reader through a callback; compression
 * faults thus keep their own offset and text. Extraction runs the full listing first, unpacks into
 * a temporary folder beside the target and renames it at the end.
 */
#include "tar_archive.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "files.h"

namespace {

// Owns a libarchive write handle. It cannot be copied, as two owners would free the same handle
// twice.
struct archive_writer {
    archive *handle = archive_write_new();
    archive_writer() = default;
    archive_writer(const archive_writer &) = delete;
    archive_writer &operator=(const archive_writer &) = delete;
    ~archive_writer() { archive_write_free(handle); }
};

// Owns a read handle. The handle keeps a pointer to its gzip_source, so declare the source first:
// locals are destroyed in reverse order and the reader then goes before it.
struct archive_reader {
    archive *handle = archive_read_new();
    archive_reader() = default;
    archive_reader(const archive_reader &) = delete;
    archive_reader &operator=(const archive_reader &) = delete;
    ~archive_reader() { archive_read_free(handle); }
};

// Frees the entry on each way out of write_member, including the early return.
struct entry_guard {
    archive_entry *entry = archive_entry_new();
    entry_guard() = default;
    entry_guard(const entry_guard &) = delete;
    entry_guard &operator=(const entry_guard &) = delete;
    ~entry_guard() { archive_entry_free(entry); }
};

// The names in folder DIR, in byte order, without "." and "..".
bool names_in(const std::string &dir, std::vector<std::string> *names) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        complain("%s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    // readdir returns null both at the end and on an error. Clearing errno beforehand is what
    // tells the two apart after the loop.
    errno = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    }
    bool ok = errno == 0;
    if (!ok)
        complain("%s: %s", dir.c_str(), strerror(errno));
    closedir(d);
    std::sort(names->begin(), names->end());
    return ok;
}

// Writes exactly the size already announced in the member's header. A file that shrank meanwhile
// is an error; one that grew is cut at that size.
bool add_file_data(archive *a, const std::string &full, int64_t size) {
    FILE *file = fopen(full.c_str(), "rb");
    if (file == nullptr) {
        complain("%s: %s", full.c_str(), strerror(errno));
        return false;
    }
    unsigned char chunk[65536];
    int64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        // A file of 70000 bytes goes out as 65536 and then 4464 bytes. As want never exceeds what
        // is left, a short read means that the file changed or failed.
        size_t want =
            left < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(left) : sizeof chunk;
        size_t got = fread(chunk, 1, want, file);
        if (got != want) {
            complain("%s: changed or unreadable while packed", full.c_str());
            ok = false;
        } else if (archive_write_data(a, chunk, got) != static_cast<la_ssize_t>(got)) {
            complain("%s: %s", full.c_str(), archive_error_string(a));
            ok = false;
        }
        left -= static_cast<int64_t>(got);
    }
    fclose(file);
    return ok;
}

// A member to pack: from the tree (SOURCE, the file to read or the link to follow) or from the
// device table.
struct pack_member {
    std::string path; // without a trailing '/'
    char type;        // '-', 'd', 'l', 'c', 'b', 'p'
    uint32_t mode;
    uint32_t uid = 0, gid = 0, major = 0, minor = 0;
    int64_t size = 0;
    std::string source, link;
};

// The key that orders members as a walk of the tree does: a folder, then what it holds, names
// in byte order ('/' sorts before every byte a name can hold).
std::string member_key(const std::string &path) {
    // A plain comparison would put "a-b" between "a" and "a/b", as '-' sorts before '/'. With '/'
    // turned into a zero byte the order is "a", "a/b", "a-b", which keeps a folder's contents
    // directly behind it.
    std::string key = path;
    std::replace(key.begin(), key.end(), '/', '\0');
    return key;
}

using member_map = std::map<std::string, pack_member>;

// Adds the members under DIR/RELATIVE (RELATIVE empty or ending in '/').
bool collect_tree(const std::string &dir, const std::string &relative, member_map *members) {
    std::vector<std::string> names;
    if (!names_in(dir + "/" + relative, &names))
        return false;
    for (const std::string &name : names) {
        std::string path = relative + name;
        std::string full = dir + "/" + path;
        struct stat st;
        // lstat does not follow links, so a link is packed as a link even if its target is a
        // folder or does not exist.
        if (lstat(full.c_str(), &st) != 0) {
            complain("%s: %s", full.c_str(), strerror(errno));
            return false;
        }
        pack_member m;
        m.path = path;
        m.source = full;
        // Keeps the permission, set-id and sticky bits. The owner on the host is not read: uid and
        // gid stay 0 unless the device table sets them.
        m.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            m.type = 'd';
        } else if (S_ISREG(st.st_mode)) {
            m.type = '-';
            m.size = st.st_size;
        } else if (S_ISLNK(st.st_mode)) {
            // readlink cuts a long target silently, so the buffer has two spare bytes: a 5-byte
            // target gets 7, and a result that fills all 7 may be cut and is refused.
            std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
            ssize_t n = readlink(full.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                complain("%s: cannot read the link", full.c_str());
                return false;
            }
            m.type = 'l';
            // A fixed mode, so that the mode the host reports for a link does not show in the
            // archive.
            m.mode = 0777;
            m.link.assign(target.data(), static_cast<size_t>(n));
        } else {
            complain("%s: neither a file, a folder nor a symbolic link (a device table adds "
                     "device nodes and FIFOs)",
                     full.c_str());
            return false;
        }
        (*members)[member_key(path)] = m;
        // The slash added here keeps RELATIVE in the form the function requires. Links have type
        // 'l' and are not entered, so the walk cannot loop through them.
        if (m.type == 'd' && !collect_tree(dir, path + "/", members))
            return false;
    }
    return true;
}

// Applies one table line: 'f' changes a file of the tree, 'd' changes or creates a folder, and the
// node types create new members. Lines act in order on the same map, so a folder's line has to
// come before the lines that put something into it.
bool apply_devtable_line(const devtable_line &line, member_map *members) {
    bool node = line.type == 'c' || line.type == 'b' || line.type == 'p';
    // The count applies to nodes alone. Both 0 and 1 mean a single node, whose name gets no
    // number.
    uint32_t count = node && line.count > 1 ? line.count : 1;
    // For example, name "dev/tty", minor 64, start 0, increment 1 and count 4 make dev/tty0 to
    // dev/tty3 with the minors 64 to 67.
    for (uint32_t i = 0; i < count; ++i) {
        std::string path = line.name;
        if (count > 1)
            path += std::to_string(line.start + i);
        auto found = members->find(member_key(path));
        size_t slash = path.rfind('/');
        // Only a new path needs its parent looked up, since a member from the tree was collected
        // after its folder. A name without a slash sits at the root, which is not a member.
        if (found == members->end() && slash != std::string::npos) {
            auto parent = members->find(member_key(path.substr(0, slash)));
            if (parent == members->end() || parent->second.type != 'd') {
                complain("%s: the folder of '%s' is neither in the tree nor made by an earlier "
                         "line",
                         line.where.c_str(), path.c_str());
                return false;
            }
        }
        char type = line.type == 'f' ? '-' : line.type;
        // An 'f' line cannot create a file, as there would be no content to pack. The type must
        // match as well, so a symbolic link is not accepted as a file or folder.
        if (line.type == 'f' || (line.type == 'd' && found != members->end())) {
            if (found == members->end() || found->second.type != type) {
                complain("%s: '%s' is not a %s of the tree", line.where.c_str(), path.c_str(),
                         line.type == 'f' ? "file" : "folder");
                return false;
            }
        } else if (found != members->end()) {
            complain("%s: '%s' is in the tree already", line.where.c_str(), path.c_str());
            return false;
        }
        // Finds the existing member or makes a new one. For an existing file, size and source are
        // left alone, so its content is still packed and only mode and owner change.
        pack_member &m = (*members)[member_key(path)];
        m.path = path;
        m.type = type;
        m.mode = line.mode;
        m.uid = line.uid;
        m.gid = line.gid;
        if (line.type == 'c' || line.type == 'b') {
            m.major = line.major;
            m.minor = line.minor + i * line.increment;
        }
    }
    return true;
}

bool write_member(archive *a, const pack_member &m, int64_t mtime) {
    entry_guard guard;
    archive_entry *entry = guard.entry;
    archive_entry_set_uid(entry, m.uid);
    archive_entry_set_gid(entry, m.gid);
    // Names for root only: tar takes a name it finds in the target's passwd before the number.
    if (m.uid == 0)
        archive_entry_set_uname(entry, "root");
    if (m.gid == 0)
        archive_entry_set_gname(entry, "root");
    // All members get the same time, which keeps the times of the tree out of the archive.
    archive_entry_set_mtime(entry, mtime, 0);
    archive_entry_set_pathname(entry, m.type == 'd' ? (m.path + "/").c_str() : m.path.c_str());
    switch (m.type) {
    case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
    case '-':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, m.size);
        break;
    case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, m.link.c_str());
        break;
    case 'p':
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    // Only 'c' and 'b' are left here, the two types that carry device numbers.
    default:
        archive_entry_set_filetype(entry, m.type == 'c' ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdevmajor(entry, m.major);
        archive_entry_set_rdevminor(entry, m.minor);
        break;
    }
    archive_entry_set_perm(entry, m.mode);
    // Members made by the table have no source on disk, so messages name them by their path in the
    // archive.
    const std::string &what = m.source.empty() ? m.path : m.source;
    // The header has to precede the data. A mere warning is a failure too, so a member that
    // libarchive could store only with changes stops the packing.
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
        complain("%s: %s", what.c_str(), archive_error_string(a));
        return false;
    }
    // Regular files alone have data behind the header.
    return m.type != '-' || add_file_data(a, m.source, m.size);
}

// Reads a number in the given base, with "-" standing for 0 where dash allows it. In base 8 "755"
// gives 493.
bool devtable_number(const std::string &word, int base, bool dash, uint32_t *value) {
    if (dash && word == "-") {
        *value = 0;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(word.c_str(), &end, base);
    // A leading '-' is refused because strtoul would accept "-1" and wrap it. The UINT32_MAX test
    // matters where unsigned long has 64 bits.
    if (word.empty() || word[0] == '-' || *end != '\0' || errno != 0 || n > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

// ---- reading: the gzip stream inflated for libarchive's tar reader ----

struct gzip_source {
    // Borrowed from the caller: the compressed bytes must stay in place as long as the source is
    // in use.
    const unsigned char *data;
    size_t size;
    z_stream z{};
    // started tells the destructor whether there is zlib state to release. Once ended is set or
    // fault is filled, inflate_some produces nothing more.
    bool started = false, ended = false;
    std::string fault;
    size_t fault_at = 0;
    // libarchive is given a pointer to this buffer, so its content holds only until the next call
    // of inflate_some.
    unsigned char out[65536];

    gzip_source(const unsigned char *d, size_t n) : data(d), size(n) {}
    gzip_source(const gzip_source &) = delete;
    gzip_source &operator=(const gzip_source &) = delete;
    ~gzip_source() {
        if (started)
            inflateEnd(&z);
    }
    // Counts the compressed bytes consumed so far. It is an offset in the gzip file, not in the
    // tar stream.
    size_t position() const { return started ? size - z.avail_in : 0; }
    void stop(size_t at, const std::string &why) {
        fault = why;
        fault_at = at;
    }
};

bool gzip_magic(const unsigned char *p, size_t n) {
    return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

// The next inflated bytes into source->out: their count, 0 at the end or at a fault.
size_t inflate_some(gzip_source *s) {
    // End and fault are final, so calling again after the tar reader has stopped does no harm.
    // list_gzip_tar uses this when it reads on to the trailer.
    if (s->ended || !s->fault.empty())
        return 0;
    if (!s->started) {
        if (!gzip_magic(s->data, s->size)) {
            s->stop(0, "not gzip-compressed");
            return 0;
        }
        // 15 is the largest window zlib knows, and adding 16 makes it expect a gzip header and
        // check the gzip trailer.
        if (inflateInit2(&s->z, 15 + 16) != Z_OK) {
            s->stop(0, "cannot start zlib");
            return 0;
        }
        s->started = true;
        s->z.next_in = const_cast<unsigned char *>(s->data);
        s->z.avail_in = static_cast<uInt>(s->size);
    }
    s->z.next_out = s->out;
    s->z.avail_out = sizeof s->out;
    // Goes on until at least one byte is produced. Returning 0 means the end to the caller, so a
    // step that only consumed a header, or a member with no content, must not end the loop.
    while (s->z.avail_out == sizeof s->out) {
        int status = inflate(&s->z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            // Another member may follow. Bytes behind the last one that do not start another
            // (zero padding to a block) are left unread, as the device's tar leaves them.
            if (gzip_magic(s->z.next_in, s->z.avail_in)) {
                // The reset leaves the input and output pointers alone, so the next member starts
                // at the current byte and its data continues in the same buffer.
                inflateReset(&s->z);
                continue;
            }
            s->ended = true;
            break;
        }
        if (status == Z_OK)
            continue;
        // No progress with no input left means the file ends too early. Other failures are damage
        // in the data itself.
        if (status == Z_BUF_ERROR && s->z.avail_in == 0) {
            s->stop(s->size, "the gzip stream is cut short: it ends before its CRC and length "
                             "trailer");
        } else {
            const char *msg = s->z.msg != nullptr ? s->z.msg : "damaged";
            // zlib has consumed the 4-byte field when it finds the mismatch, so stepping back 4
            // gives its start: with the CRC at offsets 100 to 103 the position is 104 and the
            // fault is reported at 100.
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
    // Bytes inflated before a fault are still delivered. The next call then returns 0.
    return sizeof s->out - s->z.avail_out;
}

// A fault looks like an ordinary end of data to libarchive, as both return 0. That is why
// list_gzip_tar examines source.fault itself.
la_ssize_t read_inflated(archive *, void *client, const void **buffer) {
    gzip_source *s = static_cast<gzip_source *>(client);
    *buffer = s->out;
    return static_cast<la_ssize_t>(inflate_some(s));
}

// A reader of the tar stream inside SOURCE; false with *error set when libarchive refuses it.
bool open_tar(archive *a, gzip_source *source) {
    // Only the tar format is enabled and no decompression filter, since the callback already
    // delivers inflated bytes.
    archive_read_support_format_tar(a);
    return archive_read_open(a, source, nullptr, read_inflated, nullptr) == ARCHIVE_OK;
}

std::string archive_why(archive *a) {
    const char *why = archive_error_string(a);
    // libarchive may have no message, and building a string from a null pointer is undefined.
    return why != nullptr ? why : "damaged archive";
}

tar_member member_of(archive_entry *entry) {
    tar_member member{};
    const char *path = archive_entry_pathname(entry);
    member.path = path != nullptr ? path : "";
    mode_t type = archive_entry_filetype(entry);
    const char *hardlink = archive_entry_hardlink(entry);
    // The hard link test comes first, because such an entry can also carry the type of a regular
    // file.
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

// Removes the tree at PATH (links not followed).
int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}
void remove_tree(const std::string &path) {
    // FTW_DEPTH visits a folder after its contents, so remove finds it empty. The result is
    // ignored: this is cleanup after another failure, which is the one to report.
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

// Appends the parsed lines to *lines and stops at the first bad one, leaving the earlier ones in
// place. Blank lines, comments and lines for the root itself add nothing.
bool read_devtable(const std::string &path, std::vector<devtable_line> *lines) {
    std::vector<unsigned char> bytes;
    if (!read_whole(path, &bytes))
        return false;
    std::string text(bytes.begin(), bytes.end());
    size_t at = 0, number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline. The position then moves past the text and the loop
        // ends.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        std::vector<std::string> words;
        size_t p = 0;
        while (p < line.size()) {
            // The cast is needed, as isspace is undefined for negative char values. A carriage
            // return counts as space, so files with CRLF line ends work.
            while (p < line.size() && isspace(static_cast<unsigned char>(line[p])))
                ++p;
            size_t start = p;
            while (p < line.size() && !isspace(static_cast<unsigned char>(line[p])))
                ++p;
            if (p > start)
                words.push_back(line.substr(start, p - start));
        }
        if (words.empty() || words[0][0] == '#')
            continue;
        devtable_line row{};
        row.where = shown_name(path) + ": line " + std::to_string(number);
        // In the order of the last seven columns, so numbers[i] belongs to words[3 + i].
        uint32_t *numbers[] = {&row.uid,   &row.gid,       &row.major, &row.minor,
                               &row.start, &row.increment, &row.count};
        // The word count is tested first, which makes the accesses to words[1] and words[2] valid.
        bool ok = words.size() == 10 && words[1].size() == 1 &&
                  strchr("fdcbp", words[1][0]) != nullptr &&
                  devtable_number(words[2], 8, false, &row.mode) && row.mode <= 07777;
        // UID and GID, i = 0 and 1, must be real numbers; '-' is allowed from MAJOR on.
        for (size_t i = 0; ok && i < 7; ++i)
            ok = devtable_number(words[3 + i], 10, i >= 2, numbers[i]);
        if (!ok) {
            complain("%s: a line is NAME TYPE MODE UID GID MAJOR MINOR START INCREMENT COUNT, "
                     "TYPE one of f d c b p, MODE octal up to 7777, '-' for 0 in the last five",
                     row.where.c_str());
            return false;
        }
        row.type = words[1][0];
        // Paths count from the tree's root, with or without the leading '/'; the root itself
        // is the mount point on the device, not a member.
        std::string name = words[0];
        // "/dev/" and "dev" both become "dev", the form collect_tree uses, so that the lookups in
        // the member map match.
        while (!name.empty() && name[0] == '/')
            name.erase(0, 1);
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name.empty())
            continue;
        bool sane = name.find("//") == std::string::npos;
        // Checks one path component a lap: "a/../b" stops at "..". After the last component from
        // is set past the end, which finishes the loop.
        for (size_t from = 0; sane && from <= name.size();) {
            size_t slash = name.find('/', from);
            std::string part = name.substr(from, slash == std::string::npos ? slash : slash - from);
            sane = part != "." && part != "..";
            from = slash == std::string::npos ? name.size() + 1 : slash + 1;
        }
        if (!sane) {
            complain("%s: '%s' is not a plain path below the tree", row.where.c_str(),
                     words[0].c_str());
            return false;
        }
        row.name = name;
        lines->push_back(row);
    }
    return true;
}

// Nothing is written to OUT until the tree and the whole table are accepted. After a later failure
// OUT may hold part of an archive, which the caller has to discard.
bool pack_directory(const std::string &dir, const std::vector<devtable_line> &table, int64_t mtime,
                    FILE *out) {
    member_map members;
    if (!collect_tree(dir, "", &members))
        return false;
    for (const devtable_line &line : table) {
        if (!apply_devtable_line(line, &members))
            return false;
    }
    archive_writer writer;
    archive *a = writer.handle;
    // libarchive wants format, filter and options set before the open. Dropping the gzip timestamp
    // keeps the time of packing out of the file, so equal input can give equal bytes.
    if (archive_write_set_format_ustar(a) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        // no zero padding behind the compressed stream
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open_FILE(a, out) != ARCHIVE_OK) {
        complain("%s: cannot start the archive: %s", dir.c_str(), archive_error_string(a));
        return false;
    }
    // The map's key order puts each folder ahead of its contents, so a tar that unpacks in
    // sequence has the folder in place first.
    for (const auto &[key, m] : members) {
        if (!write_member(a, m, mtime))
            return false;
    }
    // Closing writes the end-of-archive marker and flushes the compressor. The writer's destructor
    // would do so too, but its errors would be lost.
    if (archive_write_close(a) != ARCHIVE_OK) {
        complain("%s: cannot finish the archive: %s", dir.c_str(), archive_error_string(a));
        return false;
    }
    return true;
}

// Reads the whole archive without writing anything. On an error the members met before it stay in
// the result, and ok remains false.
gzip_tar_listing list_gzip_tar(const unsigned char *data, size_t size) {
    gzip_tar_listing out;
    gzip_source source(data, size);
    archive_reader reader;
    archive *a = reader.handle;
    std::string tar_error;
    size_t tar_error_at = 0;
    if (!open_tar(a, &source)) {
        tar_error = "tar: no tar header at byte 0 of the tar stream (" + archive_why(a) + ")";
    } else {
        // Where the last member's data ends in the tar stream: the end-of-archive marker, two
        // zero blocks, must follow there.
        int64_t member_end = 0;
        for (;;) {
            archive_entry *entry = nullptr;
            int status = archive_read_next_header(a, &entry);
            if (status == ARCHIVE_EOF) {
                // Filter 0 counts bytes of the tar stream. If the last member ends at 10240, the
                // marker's two 512-byte blocks bring the count to at least 11264; a single zero
                // block falls short.
                if (archive_filter_bytes(a, 0) - member_end < 1024) {
                    char text[160];
                    snprintf(text, sizeof text,
                             "the tar stream ends at its byte %lld without the end-of-archive "
                             "marker (two zero blocks)",
                             static_cast<long long>(archive_filter_bytes(a, 0)));
                    tar_error = text;
                }
                break;
            }
            // A warning still comes with a usable entry, so the listing goes on.
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                char text[64];
                snprintf(text, sizeof text, " (at byte %lld of the tar stream)",
                         static_cast<long long>(member_end));
                tar_error = "tar: " + archive_why(a) + text;
                break;
            }
            out.members.push_back(member_of(entry));
            if (out.members.back().type == '-')
                out.unpacked += static_cast<uint64_t>(out.members.back().size);
            if (archive_read_data_skip(a) != ARCHIVE_OK) {
                tar_error = "tar: " + archive_why(a);
                break;
            }
            member_end = archive_filter_bytes(a, 0);
        }
    }
    // Taken before the loop below, which moves the position on to the end of the gzip stream.
    tar_error_at = source.position();
    // The gzip stream is read to its trailer whatever tar made of it; a fault there comes first,
    // as it explains any the tar reader met.
    while (inflate_some(&source) > 0) {
    }
    if (!source.fault.empty()) {
        out.error = source.fault;
        out.error_at = source.fault_at;
    } else if (!tar_error.empty()) {
        out.error = tar_error;
        out.error_at = tar_error_at;
    } else {
        out.ok = true;
    }
    return out;
}

// Either DIR ends up with the complete archive or the temporary folder is removed again. The
// working folder of the process changes in between, so other threads must not depend on relative
// paths meanwhile.
bool extract_gzip_tar(const unsigned char *data, size_t size, const std::string &what,
                      const std::string &dir) {
    // The first full pass finds damage and a missing end marker before anything is created on
    // disk.
    gzip_tar_listing listing = list_gzip_tar(data, size);
    if (!listing.ok) {
        complain("%s: offset %zu: %s", what.c_str(), listing.error_at, listing.error.c_str());
        return false;
    }
    struct stat st;
    // A target that does not exist is fine, and so is an empty folder, which rename can replace.
    // As lstat does not follow links, a link to an empty folder is refused.
    if (lstat(dir.c_str(), &st) == 0) {
        std::vector<std::string> names;
        if (!S_ISDIR(st.st_mode) || !names_in(dir, &names) || !names.empty()) {
            complain("%s: not an empty folder", dir.c_str());
            return false;
        }
    }
    std::string temp = dir;
    // Without this "out/" would become "out/.XXXXXX", a folder inside the target instead of beside
    // it. Having the same parent is also what lets rename move it into place.
    while (temp.size() > 1 && temp.back() == '/')
        temp.pop_back();
    temp += ".XXXXXX";
    if (mkdtemp(temp.data()) == nullptr) {
        complain("%s: cannot make a folder beside it: %s", dir.c_str(), strerror(errno));
        return false;
    }
    // The mask can only be read by setting it, so it is put back at once. mkdtemp makes the folder
    // with mode 0700; with a mask of 022 the chmod gives the usual 0755.
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0777 & ~mask);

    // Members are written relative to the new folder, so the secure flags keep them inside it.
    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The open descriptor is the way back, whatever the old path was. If chdir fails the process
    // has not moved, so a relative temp still names the folder to remove.
    if (back < 0 || chdir(temp.c_str()) != 0) {
        complain("%s: %s", temp.c_str(), strerror(errno));
        if (back >= 0)
            close(back);
        remove_tree(temp);
        return false;
    }
    // A second pass from the beginning with a new source, as the one used for the listing has been
    // read to its end.
    gzip_source source(data, size);
    archive_reader reader;
    archive *a = reader.handle;
    archive *disk = archive_write_disk_new();
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
    // Only root can give files away; for other users asking for the stored owner would make
    // members fail.
    if (geteuid() == 0)
        flags |= ARCHIVE_EXTRACT_OWNER;
    archive_write_disk_set_options(disk, flags);
    std::string fault;
    if (!open_tar(a, &source))
        fault = archive_why(a);
    while (fault.empty()) {
        archive_entry *entry = nullptr;
        int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            fault = archive_why(a);
            break;
        }
        std::string path =
            archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
        status = archive_write_header(disk, entry);
        const void *block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        // status follows the disk side and fault the reading side. A member without data meets
        // ARCHIVE_EOF at once and leaves the loop with both unchanged.
        while (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
            int got = archive_read_data_block(a, &block, &length, &offset);
            if (got == ARCHIVE_EOF)
                break;
            if (got != ARCHIVE_OK) {
                fault = path + ": " + archive_why(a);
                break;
            }
            if (archive_write_data_block(disk, block, length, offset) != ARCHIVE_OK)
                status = ARCHIVE_FAILED;
        }
        // The comparisons use libarchive's numbering, where worse results are lower: OK is 0, WARN
        // is below it and FAILED lower still.
        if (fault.empty() && status >= ARCHIVE_WARN)
            status = archive_write_finish_entry(disk);
        if (fault.empty() && status < ARCHIVE_WARN)
            fault = path + ": " + archive_why(disk);
    }
    // Closing applies the folder times and modes held back until their contents were written. The
    // paths are relative, so this must happen before the process leaves the temporary folder.
    if (fault.empty() && archive_write_close(disk) != ARCHIVE_OK)
        fault = archive_why(disk);
    archive_write_free(disk);
    // Needed before the rename and the cleanup, since temp and dir may be relative to the old
    // working folder.
    if (fchdir(back) != 0 && fault.empty())
        fault = std::string("cannot return to the working folder: ") + strerror(errno);
    close(back);
    // The target appears in one step with all its contents, so an interrupted extraction does not
    // leave a half-filled DIR.
    if (fault.empty() && rename(temp.c_str(), dir.c_str()) != 0)
        fault = std::string("cannot rename ") + temp + " to it: " + strerror(errno);
    if (!fault.empty()) {
        remove_tree(temp);
        complain("%s: %s", what.c_str(), fault.c_str());
        return false;
    }
    return true;
}
