#include "frontend/progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/uplog.h"

namespace {

constexpr const char *NV_DIR = "/tmp/nv/";
constexpr size_t NV_NAME_MAX = 63;
constexpr const char *PROGRESS_ITEM = "tmp_upload_upgrade_file_progress";

bool nv_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Outcomes that the item file protocol does not report.
void ignore_result(long) {}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

int nvmram_writenv(const char *name, const char *value, size_t len) {
    // Item files are created with exactly the bits asked for, from now on.
    umask(0);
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

    char path[sizeof "/tmp/nv/" + NV_NAME_MAX];
    snprintf(path, sizeof path, "%s%s", NV_DIR, name);

    {
        fd_guard item{open(path, O_WRONLY)};
        if (item.fd >= 0) {
            // Cut to what the write reported: a failed write reports no
            // count, and the file then keeps its length.
            const ssize_t wrote = write(item.fd, value, n);
            if (wrote >= 0)
                ignore_result(ftruncate(item.fd, wrote));
            return 0;
        }
    }

    fd_guard dir{open(NV_DIR, O_RDONLY)};
    if (dir.fd < 0) {
        uplog_write("NVMANAGER: no such nv item '%s'\n", name);
        return 5;
    }
    fd_guard item{open(path, O_WRONLY | O_CREAT, 0666)};
    if (item.fd >= 0) {
        ignore_result(write(item.fd, value, n));
        ignore_result(ftruncate(item.fd, static_cast<off_t>(n)));
    }
    return 0;
}

void publish_progress(int32_t percent) {
    char value[12];
    snprintf(value, sizeof value, "%d", percent);
    nvmram_writenv(PROGRESS_ITEM, value, strlen(value) + 1);

    char command[30];
    snprintf(command, sizeof command, "notifier progress %d", percent);
    ignore_result(system(command)); // the notifier's outcome is not followed
}
