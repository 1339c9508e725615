#include "image/key_folder.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "image/trust.h"
#include "process/uplog.h"

namespace {

constexpr const char *KEY_SUFFIX = ".pem";

// What the shell's "*.pem" matches: no leading dot, something before the suffix.
bool key_file_name(const char *name) {
    const size_t n = strlen(name);
    const size_t suffix = strlen(KEY_SUFFIX);
    return name[0] != '.' && n > suffix && strcmp(name + n - suffix, KEY_SUFFIX) == 0;
}

// The opened entry at path is what the policy may rest on: of the kind asked for, root's (or,
// for an upgrader run by another user, that user's) and written by no one else. 0, or -1 logged.
int check_entry(int fd, const char *path, bool folder) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        uplog_write("can not read '%s' errno %d\n", path, errno);
        return -1;
    }
    if (folder && !S_ISDIR(st.st_mode)) {
        uplog_write("'%s' is not a folder, not trusted\n", path);
        return -1;
    }
    if (!folder && !S_ISREG(st.st_mode)) {
        uplog_write("'%s' is not a file, not trusted\n", path);
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        uplog_write("'%s' is not root's, not trusted\n", path);
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        uplog_write("'%s' is writable by others, not trusted\n", path);
        return -1;
    }
    return 0;
}

// The entry name of the folder open on parent, shown as path: opened without following a link
// (nor blocking on a FIFO) and checked. 0 with *out open, 0 with *out -1 when it is not there,
// -1 logged. what names it in the message of a failed open.
int open_entry(int parent, const char *name, const char *path, bool folder, fd_guard *out,
               const char *what) {
    out->fd = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out->fd < 0) {
        if (errno == ENOENT)
            return 0;
        if (errno == ELOOP)
            uplog_write("'%s' is a link, not trusted\n", path);
        else
            uplog_write("can not read %s'%s' errno %d\n", what, path, errno);
        return -1;
    }
    return check_entry(out->fd, path, folder);
}

} // namespace

int open_policy_folders(policy_folders *out) {
    fd_guard root{open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0) {
        uplog_write("can not read '/' errno %d\n", errno);
        return -1;
    }
    if (check_entry(root.fd, "/", true) != 0)
        return -1;
    // A folder that is not there is believed only from a folder no one else can change: "/etc"
    // is checked even on a device without keys, for anyone who could write it could take the
    // keys away.
    fd_guard etc;
    if (open_entry(root.fd, "etc", "/etc", true, &etc, "") != 0)
        return -1;
    if (etc.fd < 0)
        return 0;
    if (open_entry(etc.fd, "upgrader", POLICY_FOLDER, true, &out->policy, "") != 0)
        return -1;
    if (out->policy.fd < 0)
        return 0;
    return open_entry(out->policy.fd, "keys", KEY_FOLDER, true, &out->keys, "key folder ");
}

int open_compatible_file(const policy_folders &folders, fd_guard *out) {
    return open_entry(folders.policy.fd, "compatible", COMPATIBLE_FILE, false, out, "");
}

int open_floor_file(const policy_folders &folders, fd_guard *out) {
    return open_entry(folders.policy.fd, "floor", FLOOR_FILE, false, out, "");
}

int visit_key_files(const policy_folders &folders,
                    int (*visit)(int file, const char *path, void *context), void *context) {
    // The listing takes a descriptor of its own, so that the folder's stays for the opens.
    const int fd = dup(folders.keys.fd);
    if (fd < 0) {
        uplog_write("can not read key folder '%s' errno %d\n", KEY_FOLDER, errno);
        return -1;
    }
    // The folder's listing, closed (with its descriptor) however the walk ends.
    dir_guard d{fdopendir(fd)};
    if (d.dir == nullptr) {
        uplog_write("can not read key folder '%s' errno %d\n", KEY_FOLDER, errno);
        close(fd);
        return -1;
    }
    size_t visited = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(d.dir);
        if (entry == nullptr)
            break;
        if (!key_file_name(entry->d_name))
            continue;
        const log_name shown(entry->d_name);
        char path[sizeof shown.text + 32];
        snprintf(path, sizeof path, "%s/%s", KEY_FOLDER, shown.text);
        fd_guard file;
        if (open_entry(folders.keys.fd, entry->d_name, path, false, &file, "key file ") != 0)
            return -1;
        // Gone since the listing: a key that is not there keeps no promise.
        if (file.fd < 0)
            continue;
        if (visit(file.fd, path, context) != 0)
            return -1;
        ++visited;
    }
    if (errno != 0) {
        uplog_write("can not read key folder '%s' errno %d\n", KEY_FOLDER, errno);
        return -1;
    }
    // A folder made for keys and holding none is a policy that cannot be kept, never a device
    // without keys: a key misnamed or left out must not open the device to every image.
    if (visited == 0) {
        uplog_write("key folder '%s' holds no *.pem key, every image refused\n", KEY_FOLDER);
        return -1;
    }
    return 0;
}
