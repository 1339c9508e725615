// The paths an uncompressed tar archive makes, read from its headers the
// way the unpacking tar (busybox) reads them, and what they meet in the
// folder they are unpacked into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Every path the archive makes, normalised (no leading '/', no empty or "."
// component; "" is the folder itself), with the folders tar makes on the way
// to a member counted as folders. Sorted, one entry a path.
struct member_list {
    char *names = nullptr; // the paths, each ending in a zero byte
    size_t used = 0, room = 0;
    struct entry {
        size_t at;      // of the path in names
        uint32_t order; // of the first member that makes it a file, when file is set
        uint8_t kind;   // MEMBER_FOLDER or MEMBER_OTHER (both: a conflict)
        uint8_t file;   // a regular file (or a hard link to one) of the archive
    };
    entry *entries = nullptr;
    size_t count = 0, slots = 0;
    // Each hard link: its path and its target (normalised like the paths) in
    // names, and its place among the members.
    struct hard_link {
        size_t at, target_at;
        uint32_t order;
    };
    hard_link *links = nullptr;
    size_t link_count = 0, link_slots = 0;
    // The members' 4 KiB pages of file data beyond each file's first: jffs2
    // writes one inode node for each (jffs2_data_nodes).
    uint64_t further_pages = 0;
    member_list() = default;
    member_list(const member_list &) = delete;
    member_list &operator=(const member_list &) = delete;
    ~member_list();
};

constexpr uint8_t MEMBER_FOLDER = 1;
constexpr uint8_t MEMBER_OTHER = 2;

// Reads the archive in the file open on fd to its end. 0, or -1 after
// logging why: a header or name not read as tar reads it (a ".." component
// among them), one path that is both a folder and something else, or a hard
// link whose target is not a file an earlier member of the archive makes
// (an absolute target or one with a ".." component never is).
int read_members(int fd, const char *mount_point, member_list *members);

// The entry of a normalised path, once read_members has sorted the list;
// null when the archive makes no such path.
const member_list::entry *find_member(const member_list &members, const char *path);

// Before the clear: what each path meets in the folder open on folder_fd
// (the root of the file system dev) once the clear, when asked for, is done.
// 0, or -1 after logging a symbolic link on the way to a member that the
// archive does not make, or a folder where the archive puts something else
// or the other way round.
int check_members_before(const member_list &members, int folder_fd, dev_t dev, bool clear,
                         const char *mount_point);

// After the unpacking: 0 when every path is in place, reached from the
// folder without following a symbolic link, a folder where the archive
// makes one and something else where it does not; -1 after logging the
// first that is not (a link at a folder, or a path missing or of the other
// kind).
int check_members_after(const member_list &members, int folder_fd, const char *mount_point);
