// Reading a small file whole: a key, a record, a table of the kernel's.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

// Reads what fd holds from where it stands into text, to its end or until
// size bytes are in (a read that a signal broke off is made again). The
// count: below size at the end of the file, size when text is full (the
// file may hold more); -1 with errno set when it cannot be read.
inline ssize_t read_small_file(int fd, char *text, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}
