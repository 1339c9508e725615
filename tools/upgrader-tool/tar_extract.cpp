#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "tar_archive.h"
#include "tar_read.h"

namespace {

// Removes the tree at PATH (links not followed).
int remove_one(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}
void remove_tree(const std::string &path) {
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

bool extract_gzip_tar(const unsigned char *data, size_t size, const std::string &what,
                      const std::string &dir) {
    gzip_tar_listing listing = list_gzip_tar(data, size);
    if (!listing.ok) {
        complain("%s: offset %zu: %s", what.c_str(), listing.error_at, listing.error.c_str());
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        std::vector<std::string> names;
        if (!S_ISDIR(st.st_mode) || !names_in(dir, &names) || !names.empty()) {
            complain("%s: not an empty folder", dir.c_str());
            return false;
        }
    }
    std::string temp = dir;
    while (temp.size() > 1 && temp.back() == '/')
        temp.pop_back();
    temp += ".XXXXXX";
    if (mkdtemp(temp.data()) == nullptr) {
        complain("%s: cannot make a folder beside it: %s", dir.c_str(), strerror(errno));
        return false;
    }
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0777 & ~mask);

    // Members are written relative to the new folder, so the secure flags keep them inside it.
    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (back < 0 || chdir(temp.c_str()) != 0) {
        complain("%s: %s", temp.c_str(), strerror(errno));
        if (back >= 0)
            close(back);
        remove_tree(temp);
        return false;
    }
    gzip_source source(data, size);
    archive_reader reader;
    archive *a = reader.handle;
    archive *disk = archive_write_disk_new();
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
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
        if (fault.empty() && status >= ARCHIVE_WARN)
            status = archive_write_finish_entry(disk);
        if (fault.empty() && status < ARCHIVE_WARN)
            fault = path + ": " + archive_why(disk);
    }
    if (fault.empty() && archive_write_close(disk) != ARCHIVE_OK)
        fault = archive_why(disk);
    archive_write_free(disk);
    if (fchdir(back) != 0 && fault.empty())
        fault = std::string("cannot return to the working folder: ") + strerror(errno);
    close(back);
    if (fault.empty() && rename(temp.c_str(), dir.c_str()) != 0)
        fault = std::string("cannot rename ") + temp + " to it: " + strerror(errno);
    if (!fault.empty()) {
        remove_tree(temp);
        complain("%s: %s", what.c_str(), fault.c_str());
        return false;
    }
    return true;
}
