// The owner of an open descriptor, for every layer from the flash up (and
// the tool and the tests): closed when its owner goes, errno left as it was.
#pragma once

#include <cerrno>
#include <unistd.h>

struct fd_guard {
    int fd = -1; // -1: none held
    fd_guard() = default;
    explicit fd_guard(int descriptor) : fd(descriptor) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() { reset(); }
    // Closes what is held now.
    void reset() {
        if (fd >= 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
        }
        fd = -1;
    }
    // Hands the descriptor over; the owner holds none.
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};
