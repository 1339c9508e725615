/*
 * Unpacks a gzip tar payload in two passes over the same bytes: list_gzip_tar first reads it to
 * its end, then a second reader feeds libarchive's disk writer. The process changes its working
 * folder to a temporary one while members are written, so other threads using relative paths would
 * be disturbed. The string fault carries the outcome: empty means go on, and once it is set the
 * later steps are skipped and the temporary tree is removed.
 */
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
    // A nonzero result stops the walk, leaving the rest of the tree in place.
    return remove(path);
}
void remove_tree(const std::string &path) {
    // FTW_DEPTH visits a folder's contents before the folder, which remove() can only delete when
    // empty. At most 16 descriptors are held open.
    nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

bool extract_gzip_tar(const unsigned char *data, size_t size, const std::string &file,
                      const std::string &entry_name, size_t offset, const std::string &dir,
                      extract_mode mode) {
    gzip_tar_listing listing = list_gzip_tar(data, size);
    if (!listing.ok) {
        // error_at counts from the payload's start: a fault at 120 in a payload at 4096 is
        // reported as 4216.
        complain("%s: offset %zu: %s: payload is not a sound gzip tar archive: %s", file.c_str(),
                 offset + listing.error_at, entry_name.c_str(), listing.error.c_str());
        return false;
    }
    struct stat st;
    // lstat, so a symbolic link is refused even when it points to an empty folder.
    if (lstat(dir.c_str(), &st) == 0) {
        std::vector<std::string> names;
        if (!S_ISDIR(st.st_mode) || !names_in(dir, &names) || !names.empty()) {
            complain("%s: not an empty folder", dir.c_str());
            return false;
        }
    }
    std::string temp = dir;
    // Without this "out/" would give "out/.XXXXXX", inside the folder instead of beside it. A
    // sibling also stays on the same file system, as rename needs.
    while (temp.size() > 1 && temp.back() == '/')
        temp.pop_back();
    temp += ".XXXXXX";
    // mkdtemp makes it 0700: nobody else reaches what it holds until it is in place.
    if (mkdtemp(temp.data()) == nullptr) {
        complain("%s: cannot make a folder beside it: %s", dir.c_str(), strerror(errno));
        return false;
    }

    // Members are written relative to the new folder, so the secure flags keep them inside it.
    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The descriptor is the way back, since DIR and temp may be relative paths.
    if (back < 0 || chdir(temp.c_str()) != 0) {
        complain("%s: %s", temp.c_str(), strerror(errno));
        if (back >= 0)
            close(back);
        remove_tree(temp);
        return false;
    }
    const bool root_fs = mode == extract_mode::root_fs;
    gzip_source source(data, size);
    archive_reader reader;
    archive *a = reader.handle;
    archive *disk = archive_write_disk_new();
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
    if (root_fs && geteuid() == 0)
        flags |= ARCHIVE_EXTRACT_OWNER;
    archive_write_disk_set_options(disk, flags);
    std::string fault;
    size_t nodes_left_out = 0, bits_cleared = 0;
    bool root_member = false; // the archive sets the folder's own mode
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
        // A path that resolves to nothing is the unpacked folder itself.
        root_member = root_member || resolved_name(path).empty();
        mode_t type = archive_entry_filetype(entry);
        if (!root_fs && (type == AE_IFCHR || type == AE_IFBLK)) {
            ++nodes_left_out;
            // The next header read skips whatever data this member has.
            continue;
        }
        if (!root_fs && (archive_entry_perm(entry) & 06000) != 0) {
            // 04755 becomes 0755; the sticky bit, 01000, stays.
            archive_entry_set_perm(entry, archive_entry_perm(entry) & ~06000);
            ++bits_cleared;
        }
        status = archive_write_header(disk, entry);
        const void *block = nullptr;
        size_t length = 0;
        la_int64_t at = 0;
        while (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
            int got = archive_read_data_block(a, &block, &length, &at);
            if (got == ARCHIVE_EOF)
                break;
            if (got != ARCHIVE_OK) {
                fault = path + ": " + archive_why(a);
                break;
            }
            // ARCHIVE_FAILED lies below ARCHIVE_WARN, so this ends the loop, skips finishing the
            // entry and takes the message from the disk writer, not the reader.
            if (archive_write_data_block(disk, block, length, at) != ARCHIVE_OK)
                status = ARCHIVE_FAILED;
        }
        if (fault.empty() && status >= ARCHIVE_WARN)
            status = archive_write_finish_entry(disk);
        if (fault.empty() && status < ARCHIVE_WARN)
            fault = path + ": " + archive_why(disk);
    }
    // Closing applies the folder modes and times libarchive put off, so it comes before leaving
    // the temporary folder.
    if (fault.empty() && archive_write_close(disk) != ARCHIVE_OK)
        fault = archive_why(disk);
    archive_write_free(disk);
    if (fchdir(back) != 0 && fault.empty())
        fault = std::string("cannot return to the working folder: ") + strerror(errno);
    close(back);
    // Complete: the folder gets the mode a new one gets, unless the archive gave it its own.
    mode_t mask = umask(0);
    // umask can only be read by setting it, hence the second call. A mask of 022 gives 0755 below.
    umask(mask);
    if (fault.empty() && !root_member && chmod(temp.c_str(), 0777 & ~mask) != 0)
        fault = std::string("cannot open up ") + temp + ": " + strerror(errno);
    // rename replaces an empty folder but fails if DIR has been filled meanwhile.
    if (fault.empty() && rename(temp.c_str(), dir.c_str()) != 0)
        fault = std::string("cannot rename ") + temp + " to it: " + strerror(errno);
    if (!fault.empty()) {
        remove_tree(temp);
        complain("%s: %s: %s", file.c_str(), entry_name.c_str(), fault.c_str());
        return false;
    }
    if (nodes_left_out > 0 || bits_cleared > 0)
        complain("note: %s: %s: %zu device nodes left out, %zu setuid or setgid modes cleared "
                 "(--root-fs keeps them)",
                 file.c_str(), entry_name.c_str(), nodes_left_out, bits_cleared);
    return true;
}
