// child-confined FOLDER COMMAND...: runs COMMAND as the upgrader runs tar,
// in a mount namespace of its own where every mount but the one at FOLDER
// (and those below it) is read-only. The command's exit status, or 127 when
// it could not be put there.
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/child.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: child-confined FOLDER COMMAND...\n");
        return 2;
    }
    const int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        perror(argv[1]);
        return 2;
    }
    child_plan plan;
    plan.argv = argv + 2;
    plan.keep = &folder;
    plan.keep_count = 1;
    plan.writable = argv[1];
    plan.writable_fd = folder;
    const pid_t pid = start_child(&plan);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
