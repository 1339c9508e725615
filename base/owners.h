// The owners of what a process takes from the system, one type for each
// kind, for every layer from the flash up (and the tool and the tests):
// given back when their owner goes, errno left as it was.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>

// An open descriptor.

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

// A block taken with malloc (or realloc, strdup, getline): malloc_ptr<char[]>
// for bytes, malloc_ptr<T> for one record.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};
template <class T> using malloc_ptr = std::unique_ptr<T, free_deleter>;

// An open directory listing.
struct dir_guard {
    DIR *dir = nullptr; // null: none held
    dir_guard() = default;
    explicit dir_guard(DIR *listing) : dir(listing) {}
    dir_guard(const dir_guard &) = delete;
    dir_guard &operator=(const dir_guard &) = delete;
    ~dir_guard() {
        if (dir != nullptr) {
            const int saved = errno;
            closedir(dir);
            errno = saved;
        }
    }
};
