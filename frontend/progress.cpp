#include "frontend/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owners.h"
#include "process/shell.h"
#include "process/uplog.h"

namespace {

constexpr const char *NV_DIR = "/tmp/nv/";
// The folder without its slash, so that a link there is not followed.
constexpr const char *NV_DIR_PATH = "/tmp/nv";
constexpr mode_t ITEM_MODE = 0644;
constexpr size_t NV_NAME_MAX = 63;
constexpr const char *PROGRESS_ITEM = "tmp_upload_upgrade_file_progress";

bool nv_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Outcomes that the item file protocol does not report.
void ignore_result(long) {}

// A folder or item this process must not write through: one line, code 3.
int refuse(const char *path, const char *why) {
    uplog_write("NVMANAGER: '%s' %s, not written\n", path, why);
    return 3;
}

} // namespace

int nvmram_writenv(const char *name, const char *value, size_t len) {
    if (name == nullptr) {
        uplog_write("NVRAM: nvname is NULL\n");
        return 2;
    }
    if (value == nullptr) {
        uplog_write("NVMANAGER: the input nv value is invalid for '%s'\n", name);
        return 4;
    }
    const size_t n = strlen(value) + 1;
    if (n > len) {
        uplog_write("NVMANAGER: the input nv value is invalid for '%s'\n", name);
        return 4;
    }
    const size_t name_len = strlen(name);
    if (name_len > NV_NAME_MAX) {
        uplog_write("NVMANAGER: too long nv name to write\n");
        return 1;
    }
    for (size_t i = name_len; i > 0; --i) {
        if (!nv_name_char(static_cast<unsigned char>(name[i - 1]))) {
            uplog_write("NVMANAGER: invalid character in nv name to write\n");
            return 1;
        }
    }

    // "/tmp" is world-writable: whatever another user put at the folder's or
    // the item's path is not written through. The folder itself, never
    // through a link, must be ours; the item is opened below it, never
    // through a link either, and must be a plain file of ours.
    fd_guard dir{open(NV_DIR_PATH, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return refuse(NV_DIR, "is not a folder");
        uplog_write("NVMANAGER: no such nv item '%s'\n", name);
        return 5;
    }
    struct stat st;
    if (fstat(dir.fd, &st) != 0)
        return 0;
    if (st.st_uid != geteuid())
        return refuse(NV_DIR, "is not root's");

    char path[sizeof "/tmp/nv/" + NV_NAME_MAX];
    snprintf(path, sizeof path, "%s%s", NV_DIR, name);
    // Without waiting: a FIFO put there would hold the flashing until a
    // reader came.
    fd_guard item{openat(dir.fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    bool created = false;
    if (item.fd < 0 && errno == ENOENT) {
        item.fd =
            openat(dir.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ITEM_MODE);
        created = item.fd >= 0;
    }
    if (item.fd < 0) {
        // A link, a folder, a FIFO without a reader: say what stopped it.
        if (name_len > 0 && fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(st.st_mode))
            return refuse(path, "is not a file");
        return 0;
    }
    if (fstat(item.fd, &st) != 0)
        return 0;
    if (!S_ISREG(st.st_mode))
        return refuse(path, "is not a file");
    if (st.st_uid != geteuid())
        return refuse(path, "is not root's");
    // A second name is a hard link someone else made to a file of ours.
    if (st.st_nlink != 1)
        return refuse(path, "has another name");
    // Readable by all, written by root alone, whatever the mask or an
    // earlier mode.
    if ((st.st_mode & 07777) != ITEM_MODE)
        ignore_result(fchmod(item.fd, ITEM_MODE));

    // Cut to what the write reported: a failed write reports no count, and
    // the file then keeps its length. A new file is cut to the value's size.
    const ssize_t wrote = write(item.fd, value, n);
    if (created)
        ignore_result(ftruncate(item.fd, static_cast<off_t>(n)));
    else if (wrote >= 0)
        ignore_result(ftruncate(item.fd, wrote));
    return 0;
}

void publish_progress(int32_t percent) {
    char value[12];
    snprintf(value, sizeof value, "%d", percent);
    nvmram_writenv(PROGRESS_ITEM, value, strlen(value) + 1);

    char command[30];
    snprintf(command, sizeof command, "notifier progress %d", percent);
    ignore_result(run_shell(command)); // the notifier's outcome is not followed
}
