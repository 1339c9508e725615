#include "tar_archive.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"

namespace {

struct archive_writer {
    archive *handle = archive_write_new();
    archive_writer() = default;
    archive_writer(const archive_writer &) = delete;
    archive_writer &operator=(const archive_writer &) = delete;
    ~archive_writer() { archive_write_free(handle); }
};

struct archive_reader {
    archive *handle = archive_read_new();
    archive_reader() = default;
    archive_reader(const archive_reader &) = delete;
    archive_reader &operator=(const archive_reader &) = delete;
    ~archive_reader() { archive_read_free(handle); }
};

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

// Adds the members under DIR/RELATIVE (RELATIVE empty or ending in '/').
bool add_tree(archive *a, const std::string &dir, const std::string &relative, int64_t mtime) {
    std::vector<std::string> names;
    if (!names_in(dir + "/" + relative, &names))
        return false;
    for (const std::string &name : names) {
        std::string path = relative + name;
        std::string full = dir + "/" + path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            complain("%s: %s", full.c_str(), strerror(errno));
            return false;
        }
        entry_guard guard;
        archive_entry *entry = guard.entry;
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        archive_entry_set_uname(entry, "root");
        archive_entry_set_gname(entry, "root");
        archive_entry_set_mtime(entry, mtime, 0);
        if (S_ISDIR(st.st_mode)) {
            archive_entry_set_pathname(entry, (path + "/").c_str());
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (S_ISREG(st.st_mode)) {
            archive_entry_set_pathname(entry, path.c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, (st.st_mode & 0111) != 0 ? 0755 : 0644);
            archive_entry_set_size(entry, st.st_size);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
            ssize_t n = readlink(full.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                complain("%s: cannot read the link", full.c_str());
                return false;
            }
            archive_entry_set_pathname(entry, path.c_str());
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, std::string(target.data(), n).c_str());
        } else {
            complain("%s: neither a file, a folder nor a symbolic link", full.c_str());
            return false;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            complain("%s: %s", full.c_str(), archive_error_string(a));
            return false;
        }
        if (S_ISREG(st.st_mode) && !add_file_data(a, full, st.st_size))
            return false;
        if (S_ISDIR(st.st_mode) && !add_tree(a, dir, path + "/", mtime))
            return false;
    }
    return true;
}

} // namespace

bool pack_directory(const std::string &dir, int64_t mtime, FILE *out) {
    archive_writer writer;
    archive *a = writer.handle;
    if (archive_write_set_format_ustar(a) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        // no zero padding behind the compressed stream
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open_FILE(a, out) != ARCHIVE_OK) {
        complain("%s: cannot start the archive: %s", dir.c_str(), archive_error_string(a));
        return false;
    }
    if (!add_tree(a, dir, "", mtime))
        return false;
    if (archive_write_close(a) != ARCHIVE_OK) {
        complain("%s: cannot finish the archive: %s", dir.c_str(), archive_error_string(a));
        return false;
    }
    return true;
}

bool list_gzip_tar(const unsigned char *data, size_t size, std::vector<tar_member> *members,
                   std::string *error) {
    archive_reader reader;
    archive *a = reader.handle;
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) {
        *error = archive_error_string(a) != nullptr ? archive_error_string(a) : "unreadable";
        return false;
    }
    for (;;) {
        archive_entry *entry = nullptr;
        int status = archive_read_next_header(a, &entry);
        if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
            *error = "not gzip-compressed";
            return false;
        }
        if (status == ARCHIVE_EOF)
            return true;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            const char *why = archive_error_string(a);
            *error = why != nullptr ? why : "damaged archive";
            return false;
        }
        tar_member member{};
        const char *path = archive_entry_pathname(entry);
        member.path = path != nullptr ? path : "";
        mode_t type = archive_entry_filetype(entry);
        const char *hardlink = archive_entry_hardlink(entry);
        member.type = hardlink != nullptr ? 'h'
                      : type == AE_IFREG  ? '-'
                      : type == AE_IFDIR  ? 'd'
                      : type == AE_IFLNK  ? 'l'
                                          : '?';
        member.mode = archive_entry_perm(entry);
        member.uid = archive_entry_uid(entry);
        member.gid = archive_entry_gid(entry);
        member.size = archive_entry_size(entry);
        member.mtime = archive_entry_mtime(entry);
        const char *link = hardlink != nullptr ? hardlink : archive_entry_symlink(entry);
        member.link = link != nullptr ? link : "";
        members->push_back(member);
        // Reading through the data checks the compressed stream to its end.
        if (archive_read_data_skip(a) != ARCHIVE_OK) {
            const char *why = archive_error_string(a);
            *error = why != nullptr ? why : "damaged archive";
            return false;
        }
    }
}
