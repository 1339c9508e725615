/* maxrss COMMAND [ARG...]: runs the command with this process's standard
 * input, output and error, then prints its peak resident set size on standard
 * error as "maxrss <n> KiB" and exits with the command's status (128 + the
 * signal number when a signal ended it). */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: maxrss COMMAND [ARG...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "maxrss: fork: %s\n", strerror(errno));
        return 127;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        fprintf(stderr, "maxrss: %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "maxrss: wait: %s\n", strerror(errno));
            return 127;
        }
    }
    /* Linux counts ru_maxrss in KiB. */
    fprintf(stderr, "maxrss %ld KiB\n", usage.ru_maxrss);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 127;
}
