#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "frontend/uplog.h"
#include "image/trust.h"

namespace {

constexpr const char *KEY_SUFFIX = ".pem";

// What the shell's "*.pem" matches: no leading dot, something before the suffix.
bool key_file_name(const char *name) {
    const size_t n = strlen(name);
    const size_t suffix = strlen(KEY_SUFFIX);
    return name[0] != '.' && n > suffix && strcmp(name + n - suffix, KEY_SUFFIX) == 0;
}

int count_key_file(int, const char *, void *context) {
    ++*static_cast<size_t *>(context);
    return 0;
}

// The folder's listing, closed (with its descriptor) however the walk ends.
using dir_listing = std::unique_ptr<DIR, int (*)(DIR *)>;

} // namespace

int visit_key_files(int (*visit)(int folder, const char *name, void *context), void *context) {
    const int fd = open(KEY_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Only a folder that is not there means "no keys": one that cannot be
        // read may hold the only key, and skipping it would open the device.
        if (errno == ENOENT)
            return 0;
        uplog_write("can not read key folder '%s' errno %d\n", KEY_FOLDER, errno);
        return -1;
    }
    dir_listing d{fdopendir(fd), closedir};
    if (d == nullptr) {
        uplog_write("can not read key folder '%s' errno %d\n", KEY_FOLDER, errno);
        close(fd);
        return -1;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(d.get());
        if (entry == nullptr)
            break;
        if (key_file_name(entry->d_name) && visit(dirfd(d.get()), entry->d_name, context) != 0)
            return -1;
    }
    if (errno != 0) {
        uplog_write("can not read key folder '%s' errno %d\n", KEY_FOLDER, errno);
        return -1;
    }
    return 0;
}

int key_files_installed() {
    size_t count = 0;
    if (visit_key_files(count_key_file, &count) != 0)
        return -1;
    return count != 0 ? 1 : 0;
}
