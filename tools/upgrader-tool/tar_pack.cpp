/*
 * Packs a folder tree, as altered by a device table, into a gzip-compressed ustar archive. The
 * tree is first walked into a map of members, then each table line changes or adds entries in that
 * map, and only then is the archive opened and the map written in key order. A bad tree or table
 * therefore fails before a byte reaches the output. Helpers report a failure through complain and
 * return false, which their callers pass straight up.
 */
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "tar_archive.h"

namespace {

// Owns the write handle, so that early returns free it; copying is deleted because two owners
// would free it twice.
struct archive_writer {
    archive *handle = archive_write_new();
    archive_writer() = default;
    archive_writer(const archive_writer &) = delete;
    archive_writer &operator=(const archive_writer &) = delete;
    ~archive_writer() { archive_write_free(handle); }
};

struct entry_guard {
    archive_entry *entry = archive_entry_new();
    entry_guard() = default;
    entry_guard(const entry_guard &) = delete;
    entry_guard &operator=(const entry_guard &) = delete;
    ~entry_guard() { archive_entry_free(entry); }
};

// SIZE is what the member's header already declares, so exactly that many bytes must follow. A
// file that shrank since lstat fails here, and one that grew is packed up to SIZE.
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
        // The last chunk is cut to what is left: 150000 bytes are read as 65536, 65536 and 18928.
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
    // Root owns a member unless a table line says otherwise; the owner found on the building host
    // is not taken over.
    uint32_t uid = 0, gid = 0, major = 0, minor = 0;
    int64_t size = 0;
    std::string source, link;
};

// The key that orders members as a walk of the tree does: a folder, then what it holds, names
// in byte order ('/' sorts before every byte a name can hold).
std::string member_key(const std::string &path) {
    // With '/' left as it is, "a-b" would sort between "a" and "a/b", since '-' (0x2d) is below
    // '/' (0x2f). As '\0' it sorts lowest, which gives "a", "a/b", "a-b".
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
        // lstat and not stat: a symbolic link is packed as a link, and the walk does not descend
        // through one.
        if (lstat(full.c_str(), &st) != 0) {
            complain("%s: %s", full.c_str(), strerror(errno));
            return false;
        }
        pack_member m;
        m.path = path;
        m.source = full;
        m.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            m.type = 'd';
        } else if (S_ISREG(st.st_mode)) {
            m.type = '-';
            m.size = st.st_size;
        } else if (S_ISLNK(st.st_mode)) {
            // readlink cuts a long target without an error, so a full buffer counts as a failure.
            // With st_size 5 the buffer holds 7: a result of 6 is taken, 7 may be cut and is
            // refused.
            std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
            ssize_t n = readlink(full.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                complain("%s: cannot read the link", full.c_str());
                return false;
            }
            m.type = 'l';
            m.mode = 0777;
            m.link.assign(target.data(), static_cast<size_t>(n));
        } else {
            complain("%s: neither a file, a folder nor a symbolic link (a device table adds "
                     "device nodes and FIFOs)",
                     full.c_str());
            return false;
        }
        (*members)[member_key(path)] = m;
        // Recursion may come at any point after the scan of this name, as the map and not the walk
        // decides the order in the archive.
        if (m.type == 'd' && !collect_tree(dir, path + "/", members))
            return false;
    }
    return true;
}

// Applies one table line to the members gathered so far, so lines depend on their order: a folder
// must be made before a node inside it. 'f' changes an existing file, 'd' changes or makes a
// folder, and other types must be new names.
bool apply_devtable_line(const devtable_line &line, const std::string &what, member_map *members) {
    bool node = line.type == 'c' || line.type == 'b' || line.type == 'p';
    // Only nodes can be a numbered range; a count of 0 or 1 makes a single node whose name gets no
    // number.
    uint32_t count = node && line.count > 1 ? line.count : 1;
    for (uint32_t i = 0; i < count; ++i) {
        std::string path = line.name;
        if (count > 1)
            path += std::to_string(line.start + i);
        auto found = members->find(member_key(path));
        size_t slash = path.rfind('/');
        if (found == members->end() && slash != std::string::npos) {
            // A name without '/' needs no parent. Otherwise the parent must be a real folder, as a
            // symbolic link to one has type 'l' and is refused.
            auto parent = members->find(member_key(path.substr(0, slash)));
            if (parent == members->end() || parent->second.type != 'd') {
                complain("%s: %s: the folder of '%s' is neither in the tree nor made by an "
                         "earlier line",
                         what.c_str(), line.where.c_str(), path.c_str());
                return false;
            }
        }
        char type = line.type == 'f' ? '-' : line.type;
        if (line.type == 'f' || (line.type == 'd' && found != members->end())) {
            if (found == members->end() || found->second.type != type) {
                complain("%s: %s: '%s' is not a %s of the tree", what.c_str(), line.where.c_str(),
                         path.c_str(), line.type == 'f' ? "file" : "folder");
                return false;
            }
        } else if (found != members->end()) {
            complain("%s: %s: '%s' is in the tree already", what.c_str(), line.where.c_str(),
                     path.c_str());
            return false;
        }
        // An existing member is updated in place and keeps its size and source, so a file's
        // contents are still packed under the new mode and owner.
        pack_member &m = (*members)[member_key(path)];
        m.path = path;
        m.type = type;
        m.mode = line.mode;
        m.uid = line.uid;
        m.gid = line.gid;
        if (line.type == 'c' || line.type == 'b') {
            m.major = line.major;
            // With start 1, count 3, minor 8 and increment 2, the nodes numbered 1, 2 and 3 get
            // minors 8, 10 and 12.
            m.minor = line.minor + i * line.increment;
        }
    }
    return true;
}

// Writes the header and, for a regular file, its data right behind it, before the next header may
// start.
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
    // One time for every member, so the times of the files in the tree leave no trace in the
    // archive.
    archive_entry_set_mtime(entry, mtime, 0);
    // The temporary string with the '/' lives until this call returns, and libarchive keeps its
    // own copy.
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
    default:
        archive_entry_set_filetype(entry, m.type == 'c' ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdevmajor(entry, m.major);
        archive_entry_set_rdevminor(entry, m.minor);
        break;
    }
    archive_entry_set_perm(entry, m.mode);
    // Members made by the table have no source, so messages name them by their path in the
    // archive.
    const std::string &what = m.source.empty() ? m.path : m.source;
    // Even a warning from libarchive fails the packing.
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
        complain("%s: %s", what.c_str(), archive_error_string(a));
        return false;
    }
    // A '-' member has a source to read, because 'f' lines are accepted only for files found in
    // the tree.
    return m.type != '-' || add_file_data(a, m.source, m.size);
}

} // namespace

bool pack_directory(const std::string &dir, const std::vector<devtable_line> &table, int64_t mtime,
                    const std::string &what, FILE *out) {
    member_map members;
    if (!collect_tree(dir, "", &members))
        return false;
    for (const devtable_line &line : table) {
        if (!apply_devtable_line(line, what, &members))
            return false;
    }
    archive_writer writer;
    archive *a = writer.handle;
    // The gzip option needs its filter added first, and the settings must precede the open. A null
    // timestamp keeps the time out of the gzip header, so it does not vary between runs.
    if (archive_write_set_format_ustar(a) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        // no zero padding behind the compressed stream
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open_FILE(a, out) != ARCHIVE_OK) {
        complain("%s: cannot start the archive: %s", dir.c_str(), archive_error_string(a));
        return false;
    }
    for (const auto &[key, m] : members) {
        if (!write_member(a, m, mtime))
            return false;
    }
    // Closing writes the end-of-archive marker and flushes the gzip trailer, so late write errors
    // show up here; the destructor would drop them. OUT itself stays open for the caller.
    if (archive_write_close(a) != ARCHIVE_OK) {
        complain("%s: cannot finish the archive: %s", dir.c_str(), archive_error_string(a));
        return false;
    }
    return true;
}
