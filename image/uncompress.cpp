#include "image/uncompress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "flash/mtdutils.h"
#include "frontend/uplog.h"
#include "image/image.h"
#include "image/verify.h"
#include "volumes/mounts.h"

extern char **environ;

namespace {

// Each payload passes through this file on its way to tar; it stays behind.
constexpr const char *ARCHIVE = "/tmp/bin.tgz";

struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() { reset(); }
    void reset() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

struct dir_guard {
    DIR *dir;
    explicit dir_guard(DIR *d) : dir(d) {}
    dir_guard(const dir_guard &) = delete;
    dir_guard &operator=(const dir_guard &) = delete;
    ~dir_guard() {
        if (dir != nullptr)
            closedir(dir);
    }
};

bool dot_name(const char *name) {
    return name[0] == '.';
}

bool self_or_parent(const char *name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

void remove_entry(int parent, const char *name);

// Removes the entries of the directory open on fd (taken over), all but
// those whose names start with "." when keep_dot_names is set.
void empty_directory(int fd, bool keep_dot_names) {
    dir_guard d{fdopendir(fd)};
    if (d.dir == nullptr) {
        close(fd);
        return;
    }
    const int parent = dirfd(d.dir);
    while (const dirent *entry = readdir(d.dir)) {
        if (keep_dot_names ? dot_name(entry->d_name) : self_or_parent(entry->d_name))
            continue;
        remove_entry(parent, entry->d_name);
    }
}

// Removes one entry and, for a directory, everything under it. Symbolic
// links are removed, never followed. Failures go unreported.
void remove_entry(int parent, const char *name) {
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        empty_directory(fd, false);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// What "rm -rf DIR/*" does, without a shell: every entry whose name does
// not start with "." goes, recursively.
void clear_directory(const char *path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        empty_directory(fd, true);
}

// The archive, empty and open for writing. The folder is world-writable:
// only a regular file of ours that nobody else can write to or reach by
// another name is reused; anything else put there is replaced, and no
// symbolic link is followed.
int open_archive() {
    int fd = open(ARCHIVE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_nlink == 1 && (st.st_mode & 077) == 0 && ftruncate(fd, 0) == 0)
            return fd;
        close(fd);
    }
    unlink(ARCHIVE);
    return open(ARCHIVE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// tar run directly, not through a shell: the mount point is one argument
// whatever it holds. Its listing goes to our standard output.
int unpack_archive(const char *mount_point) {
    char *const argv[] = {const_cast<char *>("tar"),       const_cast<char *>("zxvf"),
                          const_cast<char *>(ARCHIVE),     const_cast<char *>("-C"),
                          const_cast<char *>(mount_point), nullptr};
    fflush(stdout);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status == 0 ? 0 : -1;
}

// Reads count bytes of the image into the data buffer, logging a short read.
bool read_chunk(mtd_reader *reader, char *data, uint32_t count) {
    ssize_t got = mtd_read_data(reader, data, count);
    if (got == static_cast<ssize_t>(count))
        return true;
    uplog_write("read mtd len %d but return %d\n", static_cast<int>(count), static_cast<int>(got));
    return false;
}

uint32_t chunk_of(int32_t remaining, uint32_t page_size) {
    return static_cast<uint32_t>(remaining) < page_size ? static_cast<uint32_t>(remaining)
                                                        : page_size;
}

// Copies the entry's payload into the archive, which ends up closed.
int copy_payload(const firmware_check &check, const ptn_entry &entry, fd_guard *archive) {
    mtd_reader_guard in{mtd_read_partition(check.partition)};
    if (in.reader == nullptr) {
        uplog_write("can not open 'firmware' partition for read\n");
        return -1;
    }
    char *data = check.data.get();
    // Skipped by reading: the reader passes over bad blocks, a seek would not.
    for (int32_t remaining = entry.offset; remaining > 0;) {
        const uint32_t n = chunk_of(remaining, check.page_size);
        if (!read_chunk(in.reader, data, n))
            return -1;
        remaining -= static_cast<int32_t>(n);
    }
    for (int32_t remaining = entry.length; remaining > 0;) {
        const uint32_t n = chunk_of(remaining, check.page_size);
        if (!read_chunk(in.reader, data, n))
            return -1;
        errno = 0;
        if (write(archive->fd, data, n) != static_cast<ssize_t>(n)) {
            uplog_write("write tmp file failed errno %d\n", errno);
            return -1;
        }
        remaining -= static_cast<int32_t>(n);
    }
    mtd_read_close(in.reader);
    in.reader = nullptr;
    archive->reset();
    return 0;
}

// One flagged entry: its mount point found, cleared when asked, the payload
// copied out and unpacked. 0 also when the volume has no mount point.
int unpack_entry(const firmware_check &check, const ptn_entry &entry, const char *name) {
    uplog_write("found a compress image for ptn '%s'\n", name);
    const mtd_partition *partition = mtd_find_partition_by_name(name);
    if (partition == nullptr) {
        uplog_write("can not find partition '%s'\n", name);
        return -1;
    }
    char device[32];
    snprintf(device, sizeof device, "/dev/mtdblock%d", partition->device_index);
    const mounted_volume *volume = find_mounted_volume_by_device(device);
    if (volume == nullptr) {
        uplog_write("can not find dev '%s'\n", device);
        return -1;
    }
    const char *mount_point = volume->mount_point;
    if (mount_point == nullptr)
        return 0;

    if ((entry.flags & PTN_FLAG_CLEAR) != 0) {
        uplog_write("clear all content in '%s'\n", mount_point);
        clear_directory(mount_point);
    }
    fd_guard archive{open_archive()};
    if (archive.fd < 0) {
        uplog_write("can not open tmp file\n");
        return -1;
    }
    if (copy_payload(check, entry, &archive) != 0)
        return -1;
    if (unpack_archive(mount_point) != 0) {
        uplog_write("uncompress error\n");
        return -1;
    }
    return 0;
}

// The header once more and the page behind it, the table, into the table
// buffer. The checksum is not computed again.
int read_table(const firmware_check &check) {
    mtd_reader_guard in{mtd_read_partition(check.partition)};
    if (in.reader == nullptr) {
        uplog_write("can not open 'firmware' partition for read\n");
        return -1;
    }
    char *data = check.data.get();
    ssize_t got = mtd_read_data(in.reader, data, IMAGE_HEADER_SIZE);
    if (got != static_cast<ssize_t>(IMAGE_HEADER_SIZE)) {
        uplog_write("read mask from mtd failed len %d\n", static_cast<int>(got));
        return -1;
    }
    const image_header header = decode_image_header(reinterpret_cast<unsigned char *>(data));
    if (header.mask != IMAGE_MASK) {
        uplog_write("mask not match %x\n", header.mask);
        return -1;
    }
    const uint32_t table_size = check.page_size - static_cast<uint32_t>(IMAGE_HEADER_SIZE);
    got = mtd_read_data(in.reader, check.table.get(), table_size);
    if (got != static_cast<ssize_t>(table_size)) {
        uplog_write("read mask from mtd failed len %d\n", static_cast<int>(got));
        return -1;
    }
    return 0;
}

// The entries in table order, all within the table buffer: a table whose
// end does not lie within the first page stops the walk as a failure.
int walk_table(const firmware_check &check) {
    const unsigned char *table = reinterpret_cast<const unsigned char *>(check.table.get());
    const uint32_t table_size = check.page_size - static_cast<uint32_t>(IMAGE_HEADER_SIZE);
    for (uint32_t at = 0;; at += PTN_ENTRY_SIZE) {
        if (at < table_size && table[at] == 0)
            return 0;
        if (at >= table_size || table_size - at < PTN_ENTRY_SIZE) {
            uplog_write("can not find end of partition table\n");
            return -1;
        }
        const ptn_entry entry = decode_ptn_entry(table + at);
        if ((entry.flags & PTN_FLAG_COMPRESSED) == 0)
            continue;
        // A name filling all 16 bytes is taken as those 16 characters.
        char name[PTN_NAME_SIZE + 1];
        memcpy(name, entry.name, PTN_NAME_SIZE);
        name[PTN_NAME_SIZE] = '\0';
        if (unpack_entry(check, entry, name) != 0)
            return -1;
    }
}

} // namespace

int upgrader_uncompress() {
    if (scan_mounted_volumes() < 0) {
        uplog_write("scan mounts failed\n");
        return -1;
    }
    firmware_check check;
    if (verify_firmware_image(&check) != 0)
        return -1;
    if (read_table(check) != 0)
        return -1;
    return walk_table(check);
}
