#include "process/shell.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int run_shell(const char *command) {
    // Our standard input, kept aside where the command does not see it. One
    // that is open but cannot be kept aside is not given away either: the
    // command is not run.
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 && errno != EBADF)
        return -1;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null > 0) {
        dup2(null, 0); // the copy at 0 is handed on
        close(null);
    } else if (null == 0) {
        fcntl(0, F_SETFD, 0); // 0 was closed and is /dev/null now
    } else {
        close(0); // no standard input rather than ours
    }
    const int status = system(command);
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    } else {
        close(0);
    }
    return status;
}
