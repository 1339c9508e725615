#include "image/uncompress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/owners.h"
#include "flash/mtdutils.h"
#include "image/fit.h"
#include "image/image.h"
#include "image/members.h"
#include "image/stored_floor.h"
#include "image/verify.h"
#include "process/child.h"
#include "process/uplog.h"
#include "volumes/mounts.h"

namespace {

// Each payload passes through this file on its way to tar; it stays behind.
constexpr const char *ARCHIVE = "/tmp/bin.tgz";
// Where the payload is uncompressed to, in a file without a name.
constexpr const char *UNPACKED_FOLDER = "/tmp";

// The folder a partition's file system is mounted on, open (handed on to
// tar, which is given it by descriptor), and that file system's device.
struct fs_folder {
    fd_guard dir;
    dev_t dev = 0;
};

// Opens the mount point and checks that what the path leads to now is the
// root of the file system on the block device: its device number that of
// the device node, its parent on another file system (or itself, for "/").
// Whatever the path passes through, the folder checked is the one used.
// 0, or -1 touching nothing.
int open_volume(const char *mount_point, const char *device, fs_folder *folder) {
    struct stat node;
    if (stat(device, &node) != 0 || !S_ISBLK(node.st_mode))
        return -1;
    folder->dir.fd = open(mount_point, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder->dir.fd < 0)
        return -1;
    struct stat root;
    if (fstat(folder->dir.fd, &root) != 0 || root.st_dev != node.st_rdev)
        return -1;
    fd_guard parent{openat(folder->dir.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat above;
    if (parent.fd < 0 || fstat(parent.fd, &above) != 0)
        return -1;
    if (above.st_dev == root.st_dev && above.st_ino != root.st_ino)
        return -1;
    folder->dev = root.st_dev;
    return 0;
}

bool dot_name(const char *name) {
    return name[0] == '.';
}

bool self_or_parent(const char *name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// What the jffs2 nodes of an entry the clear removes take at the most: its
// name, and its data uncompressed. A file of n names frees its data once all
// n go: each name counts an n-th of it, so names kept elsewhere (a hard link
// in a dot folder) add no more than their share.
uint64_t stored_bytes(const char *name, const struct stat &st) {
    uint64_t data = 0;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        data = static_cast<uint64_t>(st.st_size);
    const uint64_t names = st.st_nlink > 1 && !S_ISDIR(st.st_mode) ? st.st_nlink : 1;
    return jffs2_dirent_bytes(strlen(name)) + (jffs2_inode_bytes(data) + names - 1) / names;
}

// A setuid or setgid file with another name (a hard link someone made to
// it) keeps its bits there when this name goes: they are taken away first,
// as package managers do, on the file opened without following a link and
// checked to be the one looked at.
void drop_set_id_bits(int parent, const char *name, const struct stat &st) {
    fd_guard file{openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat opened;
    if (file.fd < 0 || fstat(file.fd, &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))
        return;
    fchmod(file.fd, opened.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
}

void remove_entry(int parent, const char *name, dev_t dev, uint64_t *count);

// Removes the entries of the directory open on fd (taken over), all but
// those whose names start with "." when keep_dot_names is set. Only entries
// on the file system dev go: a mount below is left as it is. With count,
// nothing is removed: what the removal would free is added to *count
// (stored_bytes).
void empty_directory(int fd, bool keep_dot_names, dev_t dev, uint64_t *count) {
    dir_guard d{fdopendir(fd)};
    if (d.dir == nullptr) {
        close(fd);
        return;
    }
    const int parent = dirfd(d.dir);
    while (const dirent *entry = readdir(d.dir)) {
        if (keep_dot_names ? dot_name(entry->d_name) : self_or_parent(entry->d_name))
            continue;
        remove_entry(parent, entry->d_name, dev, count);
    }
}

// Removes one entry and, for a directory, everything under it. Symbolic
// links are removed, never followed; a directory is entered only when the
// one opened is the one looked at, on the same file system. Failures go
// unreported. With count, the same walk adds up instead.
void remove_entry(int parent, const char *name, dev_t dev, uint64_t *count) {
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev)
        return;
    if (count != nullptr)
        *count += stored_bytes(name, st);
    if (!S_ISDIR(st.st_mode)) {
        if (count != nullptr)
            return;
        if (S_ISREG(st.st_mode) && st.st_nlink > 1 && (st.st_mode & (S_ISUID | S_ISGID)) != 0)
            drop_set_id_bits(parent, name, st);
        unlinkat(parent, name, 0);
        return;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != dev || opened.st_ino != st.st_ino) {
        close(fd);
        return;
    }
    empty_directory(fd, false, dev, count);
    if (count == nullptr)
        unlinkat(parent, name, AT_REMOVEDIR);
}

// Whether the payload can fit on a jffs2 file system: what its members take
// at the least (jffs2_least_bytes), against the most there is for them, the
// free space now (which counts the nodes jffs2 will collect) and what the
// clear and the files the payload replaces free at the most. On another file
// system nothing is estimated. 0, or -1 after logging the figures.
int check_room(const member_list &members, uint64_t packed, const fs_folder &folder, bool clear,
               const char *mount_point) {
    struct statfs fs;
    struct statvfs vfs;
    if (fstatfs(folder.dir.fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != JFFS2_MAGIC ||
        fstatvfs(folder.dir.fd, &vfs) != 0)
        return 0;
    uint64_t room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (clear) {
        // A folder opened anew: a copy of the descriptor would share the
        // position that this reading leaves at the end for the clear.
        int fd = openat(folder.dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            empty_directory(fd, true, folder.dev, &room);
    }
    // What tar replaces among what stays.
    for (size_t i = 0; i < members.count; ++i) {
        const char *name = members.names + members.entries[i].at;
        struct stat st;
        if (name[0] == '\0' || members.entries[i].kind == MEMBER_FOLDER ||
            (clear && name[0] != '.') ||
            fstatat(folder.dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != folder.dev || S_ISDIR(st.st_mode))
            continue;
        const char *slash = strrchr(name, '/');
        room += stored_bytes(slash != nullptr ? slash + 1 : name, st);
    }
    const uint64_t least = jffs2_least_bytes(members, packed);
    if (least <= room)
        return 0;
    uplog_write("no room in '%s': the payload takes at least %llu bytes, %llu are free for it\n",
                log_name{mount_point}.text, static_cast<unsigned long long>(least),
                static_cast<unsigned long long>(room));
    return -1;
}

// What "rm -rf --one-file-system DIR/*" does, without a shell and through
// the folder's descriptor: every entry whose name does not start with "."
// goes, recursively, as long as it lies on the folder's file system.
void clear_directory(const fs_folder &folder) {
    int fd = fcntl(folder.dir.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0)
        empty_directory(fd, true, folder.dev, nullptr);
}

// Takes away what lies at the archive's path, not following it: a folder
// is emptied (links in it removed, not followed) and removed, anything else
// unlinked. The folder the path is in is sticky: root may remove the
// entries of others.
void clear_archive_path() {
    fd_guard dir{open(ARCHIVE, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (dir.fd < 0) {
        unlink(ARCHIVE);
        return;
    }
    struct stat st;
    if (fstat(dir.fd, &st) == 0) {
        const int fd = fcntl(dir.fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            empty_directory(fd, false, st.st_dev, nullptr);
    }
    dir.reset();
    rmdir(ARCHIVE);
}

// The archive, empty and open for writing and reading. The folder is
// world-writable: only a regular file of ours that nobody else can write to
// or reach by another name is reused; anything else put there is taken
// away, and no symbolic link is followed, no FIFO waited on. gunzip reads
// the file through this descriptor: what is tested is what is unpacked,
// whatever is put at the path meanwhile.
int open_archive() {
    int fd = open(ARCHIVE, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_nlink == 1 && (st.st_mode & 077) == 0 && ftruncate(fd, 0) == 0)
            return fd;
        close(fd);
    }
    // Another user may put something back each time: a few tries.
    for (int tries = 0; tries < 4; ++tries) {
        clear_archive_path();
        fd = open(ARCHIVE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A descriptor of ours as a path tar can open: the very file or folder.
struct fd_path {
    char text[32];
    explicit fd_path(int fd) { snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// A program run to its end. 0 when it exited with status 0.
int run(const child_plan &plan) {
    const pid_t pid = start_child(&plan);
    return pid < 0 ? -1 : wait_child(pid);
}

// The payload, uncompressed once into a file of its own that has no name
// (gone with its last descriptor, however we end): the test reads it, and
// the unpacking too, so gzip's work is done once. -1 when the file cannot be
// made; a gzip stream that gunzip does not take whole fails the test.
int open_unpacked() {
    return open(UNPACKED_FOLDER, O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600);
}

int gunzip_archive(int archive, int unpacked) {
    if (lseek(archive, 0, SEEK_SET) != 0)
        return -1;
    char *const argv[] = {const_cast<char *>("gunzip"), const_cast<char *>("-c"), nullptr};
    child_plan plan;
    plan.argv = argv;
    plan.input = archive;
    plan.output = unpacked;
    return run(plan);
}

// The whole archive read through by tar's list mode, every member header:
// what tar lists, it unpacks.
int test_archive(int unpacked) {
    fd_guard quiet{open("/dev/null", O_WRONLY | O_CLOEXEC)};
    if (quiet.fd < 0)
        return -1;
    fd_path file{unpacked};
    char *const argv[] = {const_cast<char *>("tar"), const_cast<char *>("tf"), file.text, nullptr};
    child_plan plan;
    plan.argv = argv;
    plan.output = quiet.fd;
    plan.keep = &unpacked;
    plan.keep_count = 1;
    return run(plan);
}

// The archive unpacked into the folder (the root of the mount at
// mount_point), both given by descriptor; tar's listing to our standard
// output. tar runs in a mount namespace of its own in which every other
// mount is read-only: whatever link it meets, it changes nothing off the
// partition (and what is mounted below it).
int unpack_archive(int unpacked, int folder, const char *mount_point) {
    fd_path file{unpacked}, into{folder};
    char *const argv[] = {const_cast<char *>("tar"),
                          const_cast<char *>("xvf"),
                          file.text,
                          const_cast<char *>("-C"),
                          into.text,
                          nullptr};
    const int keep[] = {unpacked, folder};
    child_plan plan;
    plan.argv = argv;
    plan.keep = keep;
    plan.keep_count = 2;
    plan.writable = mount_point;
    plan.writable_fd = folder;
    return run(plan);
}

// The flag statvfs shows for a mount on which no symbolic link is followed
// (Linux 5.10 on; the C library may not name it yet).
constexpr unsigned long NO_SYMLINKS_FOLLOWED = 0x2000;

// The partition as tar is to see it: its mount, in a mount namespace of
// this process and its children alone (a copy of everyone's, which is not
// touched), remounted so that no symbolic link is followed on it, at any
// component of a path (nosymfollow). The file systems mounted below it are
// as they were. 0 with the folder open on that mount; 1 where the kernel
// has no such mount (the namespace is made all the same); -1 with errno set
// when no mount namespace can be made, for tar neither.
int seal_folder(const char *mount_point, const fs_folder &folder, fs_folder *sealed) {
    struct statvfs fs;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -1;
    // A mount's own flags, given anew: the ones it has kept.
    if (fstatvfs(folder.dir.fd, &fs) != 0)
        return 1;
    const unsigned long kept = fs.f_flag & (ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC);
    if (mount(nullptr, mount_point, nullptr, MS_BIND | MS_REMOUNT | MS_NOSYMFOLLOW | kept,
              nullptr) != 0)
        return 1;
    // What the path leads to in this namespace is the folder checked, and a
    // kernel that does not know the flag takes it without a word.
    sealed->dir.fd = open(mount_point, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat was, now;
    if (sealed->dir.fd < 0 || fstat(folder.dir.fd, &was) != 0 || fstat(sealed->dir.fd, &now) != 0 ||
        now.st_dev != was.st_dev || now.st_ino != was.st_ino ||
        fstatvfs(sealed->dir.fd, &fs) != 0 || (fs.f_flag & NO_SYMLINKS_FOLLOWED) == 0)
        return 1;
    sealed->dev = folder.dev;
    return 0;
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

// Copies the entry's payload into the archive, which stays open.
int copy_payload(const firmware_check &check, const ptn_entry &entry, const fd_guard &archive) {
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
        if (write(archive.fd, data, n) != static_cast<ssize_t>(n)) {
            uplog_write("write tmp file failed errno %d\n", errno);
            return -1;
        }
        remaining -= static_cast<int32_t>(n);
    }
    return 0;
}

// One flagged entry: its mount point found and checked, the payload copied
// out and tested, the folder cleared when asked, the payload unpacked. 0
// also when the volume has no mount point.
int unpack_entry(const firmware_check &check, const ptn_entry &entry, const char *name) {
    uplog_write("found a compress image for ptn '%s'\n", log_name{name}.text);
    const mtd_partition *partition = mtd_find_partition_by_name(name);
    if (partition == nullptr) {
        uplog_write("can not find partition '%s'\n", log_name{name}.text);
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
    fs_folder folder;
    if (open_volume(mount_point, device, &folder) != 0) {
        uplog_write("can not find dev '%s'\n", device);
        return -1;
    }

    fd_guard archive{open_archive()};
    if (archive.fd < 0) {
        uplog_write("can not open tmp file\n");
        return -1;
    }
    if (copy_payload(check, entry, archive) != 0)
        return -1;
    fd_guard unpacked{open_unpacked()};
    if (unpacked.fd < 0) {
        uplog_write("can not open tmp file\n");
        return -1;
    }
    if (gunzip_archive(archive.fd, unpacked.fd) != 0 || test_archive(unpacked.fd) != 0) {
        uplog_write("uncompress error\n");
        return -1;
    }
    // What tar will make, checked against the folder as the clear leaves
    // it: a payload that passes is one tar can unpack, and tar never writes
    // through a link that was there before.
    const bool clear = (entry.flags & PTN_FLAG_CLEAR) != 0;
    member_list members;
    if (read_members(unpacked.fd, mount_point, &members) != 0 ||
        check_members_before(members, folder.dir.fd, folder.dev, clear, mount_point) != 0 ||
        check_room(members, static_cast<uint64_t>(entry.length), folder, clear, mount_point) != 0)
        return -1;
    // tar unpacks through the sealed mount where the kernel has one, else
    // on the folder as it is (links in the partition are followed then, but
    // lead to nothing tar may change off it); without a mount namespace it
    // is not run, and nothing is cleared.
    fs_folder sealed;
    const int seal = seal_folder(mount_point, folder, &sealed);
    if (seal < 0) {
        uplog_write("can not make a mount namespace for tar (%s)\n", strerror(errno));
        return -1;
    }
    if (clear) {
        uplog_write("clear all content in '%s'\n", log_name{mount_point}.text);
        clear_directory(folder);
    }
    if (unpack_archive(unpacked.fd, seal == 0 ? sealed.dir.fd : folder.dir.fd, mount_point) != 0) {
        uplog_write("uncompress error\n");
        return -1;
    }
    // Every member in place, as a folder or not as the archive says, each
    // reached without following a link.
    if (check_members_after(members, folder.dir.fd, mount_point) != 0)
        return -1;
    // The entry is done once its files are on flash: jffs2 holds the last
    // nodes in its write buffer for seconds, and a power cut then loses them.
    if (syncfs(folder.dir.fd) != 0) {
        uplog_write("can not sync '%s' (%s)\n", log_name{mount_point}.text, strerror(errno));
        return -1;
    }
    return 0;
}

// The header once more and the page behind it, the table, into the table
// buffer. The checksum is not computed again.
int read_table(const firmware_check &check) {
    mtd_reader_guard in{mtd_read_partition(check.partition)};
    image_header header;
    if (read_stored_header(check, in.reader, &header) != 0)
        return -1;
    const uint32_t table_size = check.page_size - static_cast<uint32_t>(IMAGE_HEADER_SIZE);
    const ssize_t got = mtd_read_data(in.reader, check.table.get(), table_size);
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
        const ptn_step step = ptn_table_step(table, table_size, at);
        if (step == ptn_step::end)
            return 0;
        if (step != ptn_step::entry) {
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
    if (read_table(check) != 0 || check_table_covered(check) != 0)
        return -1;
    if (walk_table(check) != 0)
        return -1;
    // The image is unpacked whole: its security version becomes the stored floor. The payload
    // stays unpacked whatever the record does, so a failed raise (the record says why) leaves
    // the status at 0.
    if (check.signed_image)
        (void)raise_stored_floor(check.security_version);
    return 0;
}
