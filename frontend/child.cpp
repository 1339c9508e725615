#include "frontend/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In the child, before the program: the death signal first, then whether
// the upgrader is gone already (the signal would never come), then the
// descriptors. Only calls that are safe after fork.
[[noreturn]] void become_program(const child_plan &plan, pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    int input = plan.input;
    if (input < 0)
        input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || (input != 0 && dup2(input, 0) != 0))
        _exit(127);
    // dup2 hands the copy on; a descriptor that is 0 already is handed on
    // as it is.
    if (input == 0 && fcntl(0, F_SETFD, 0) != 0)
        _exit(127);
    if (plan.output >= 0 && dup2(plan.output, 1) != 1)
        _exit(127);
    for (int i = 0; i < plan.keep_count; ++i)
        if (fcntl(plan.keep[i], F_SETFD, 0) != 0)
            _exit(127);
    execvp(plan.argv[0], plan.argv);
    _exit(127);
}

} // namespace

extern "C" pid_t start_child(const child_plan *plan) {
    // What we printed so far goes out before what the child prints.
    fflush(stdout);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become_program(*plan, parent);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status == 0 ? 0 : -1;
}
