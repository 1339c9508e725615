// Programs the upgrader runs and waits for, without a shell.
#pragma once

#include <sys/types.h>

// What a child gets: its argument vector (argv[0] looked up on PATH), its
// standard input and output (descriptors of ours; -1: input from
// "/dev/null", output our own), and descriptors of ours it keeps under their
// numbers, for a "/proc/self/fd/N" among its arguments. Every other
// descriptor of ours that is close-on-exec stays ours.
//
// With writable set (the path of a mount's root, and writable_fd a
// descriptor of ours of that folder, one it keeps), the child runs in a
// mount namespace of its own in which every mount is read-only but that one
// and those below it, and writable_fd is the folder as that namespace shows
// it; a child that cannot be put there does not run (status 127).
struct child_plan {
    char *const *argv;
    int input = -1;
    int output = -1;
    const int *keep = nullptr;
    int keep_count = 0;
    const char *writable = nullptr;
    int writable_fd = -1;
};

// Starts the child, which is killed (SIGKILL) when the upgrader dies before
// it: a child never goes on working unwatched. What we printed on standard
// output so far goes out first. The process id, or -1 with errno set when
// none could be started.
extern "C" pid_t start_child(const child_plan *plan);

// Waits for the child. 0 when it exited with status 0, -1 otherwise.
int wait_child(pid_t pid);
