/* bench-phases [-o OUT] [-l LOG] [-m PREFIX]... -- COMMAND [ARG...]
 *
 * Runs COMMAND (standard input, output and error inherited) and writes to
 * OUT (default: standard output), in seconds of CLOCK_MONOTONIC from just before the fork:
 *
 *   mark PREFIX SECONDS     the first line of LOG that starts with PREFIX,
 *                           for each -m, in the order the lines appeared
 *   exit SECONDS STATUS     the command ended, with its exit status
 *                           (128 + the signal number when a signal ended it)
 *
 * and exits with the command's status. A line's time is when this watcher
 * read it: it sleeps on inotify until LOG's folder changes, so a line after
 * a quiet log is seen at once; while the log keeps growing it looks at
 * growing intervals up to 8 ms with inotify off (see below), so a line in a
 * burst is seen up to 8 ms late. Without -l it only waits. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_MARKS 32
#define LINE_MAX_BYTES 4096

static struct timespec t0;
static const char *marks[MAX_MARKS];
static int mark_count;
static int mark_seen[MAX_MARKS];
static FILE *out;

static double since_start(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) / 1e9;
}

/* The log as read so far: the offset reached and an unfinished last line. */
static int log_fd = -1;
static off_t log_offset;
static char line[LINE_MAX_BYTES];
static size_t line_used;

static void take_line(double at) {
    for (int i = 0; i < mark_count; ++i) {
        size_t n = strlen(marks[i]);
        if (!mark_seen[i] && line_used >= n && memcmp(line, marks[i], n) == 0) {
            mark_seen[i] = 1;
            fprintf(out, "mark %s %.6f\n", marks[i], at);
        }
    }
}

/* Reads what the log gained since the last look; 1 when it gained bytes. */
static int scan_log(const char *path) {
    if (log_fd < 0) {
        log_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (log_fd < 0)
            return 0;
    }
    const off_t before = log_offset;
    double at = since_start();
    char chunk[8192];
    ssize_t got;
    while ((got = pread(log_fd, chunk, sizeof chunk, log_offset)) > 0) {
        log_offset += got;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                take_line(at);
                line_used = 0;
            } else if (line_used < sizeof line) {
                line[line_used++] = chunk[i];
            }
        }
    }
    return log_offset != before;
}

static void drain(int watch) {
    char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
}

static int usage(void) {
    fprintf(stderr, "usage: bench-phases [-o OUT] [-l LOG] [-m PREFIX]... -- COMMAND [ARG...]\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *log_path = NULL;
    const char *out_path = NULL;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (i + 1 >= argc)
            return usage();
        if (strcmp(argv[i], "-o") == 0)
            out_path = argv[++i];
        else if (strcmp(argv[i], "-l") == 0)
            log_path = argv[++i];
        else if (strcmp(argv[i], "-m") == 0 && mark_count < MAX_MARKS)
            marks[mark_count++] = argv[++i];
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    out = stdout;
    if (out_path != NULL) {
        out = fopen(out_path, "we");
        if (out == NULL) {
            fprintf(stderr, "bench-phases: %s: %s\n", out_path, strerror(errno));
            return 127;
        }
    }

    int watch = -1, watched = -1;
    char path_copy[4096];
    const char *folder = NULL;
    if (log_path != NULL) {
        snprintf(path_copy, sizeof path_copy, "%s", log_path);
        folder = dirname(path_copy);
        watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch >= 0)
            watched = inotify_add_watch(watch, folder, IN_MODIFY | IN_CREATE);
        if (watched < 0) {
            fprintf(stderr, "bench-phases: cannot watch %s: %s\n", log_path, strerror(errno));
            return 127;
        }
    }

    fflush(out);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "bench-phases: fork: %s\n", strerror(errno));
        return 127;
    }
    if (child == 0) {
        execvp(argv[i], argv + i);
        fprintf(stderr, "bench-phases: %s: %s\n", argv[i], strerror(errno));
        _exit(127);
    }

    int status = 0;
    if (watch >= 0) {
        int ended = syscall(SYS_pidfd_open, child, 0);
        if (ended < 0) {
            fprintf(stderr, "bench-phases: pidfd_open: %s\n", strerror(errno));
            kill(child, SIGKILL);
            return 127;
        }
        /* Quiet: sleep on inotify. Busy (the log grew since the last look):
         * inotify off, since an event per line would slow the writer down;
         * look again after 1 ms, then 2, 4 and 8 ms while the log keeps
         * growing, so a long burst of lines costs a look every 8 ms; back
         * to quiet after a look that finds nothing new. */
        int busy = 0, pause_ms = 1;
        for (;;) {
            if (!busy) {
                struct pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR)
                    break;
                if (fds[1].revents & POLLIN)
                    break;
                if (fds[0].revents & POLLIN) {
                    inotify_rm_watch(watch, watched);
                    busy = 1;
                    pause_ms = 1;
                    scan_log(log_path);
                }
            } else {
                struct pollfd end = {ended, POLLIN, 0};
                if (poll(&end, 1, pause_ms) > 0)
                    break;
                if (pause_ms < 8)
                    pause_ms *= 2;
                if (!scan_log(log_path)) {
                    drain(watch);
                    watched = inotify_add_watch(watch, folder, IN_MODIFY | IN_CREATE);
                    if (watched < 0)
                        break;
                    busy = scan_log(log_path);
                    if (busy)
                        inotify_rm_watch(watch, watched);
                }
            }
        }
    }
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "bench-phases: wait: %s\n", strerror(errno));
            return 127;
        }
    }
    double end = since_start();
    if (log_path != NULL)
        scan_log(log_path);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(out, "exit %.6f %d\n", end, code);
    fclose(out);
    return code;
}
