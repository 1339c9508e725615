#include "process/lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/uplog.h"

// The file is never followed through a link, is created for the owner
// alone, and is not handed on to the programs a command runs (tar,
// notifier, cfg), which would otherwise hold the lock past our end. A file
// there that is not root's was not made by an upgrader: the folder was
// writable by others once, and such a file is not trusted as the lock. Its
// content is never read or written; it is left in place, and a lock that
// dies with its holder leaves nothing behind that blocks. Opened without
// waiting: a FIFO put at the path would otherwise hold every upgrader in
// open() until a writer came; it serves as the lock instead.
int lock_upgrader() {
    int fd =
        open(UPGRADER_LOCK_PATH, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        uplog_write("can not open lock '%s' (%s)\n", UPGRADER_LOCK_PATH, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        close(fd);
        uplog_write("lock '%s' is not root's\n", UPGRADER_LOCK_PATH);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            uplog_write("another upgrader is running\n");
        else
            uplog_write("can not lock '%s' (%s)\n", UPGRADER_LOCK_PATH, strerror(err));
        return -1;
    }
    return fd;
}

void unlock_upgrader(int fd) {
    if (fd >= 0)
        close(fd);
}
