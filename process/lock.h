// One upgrader at a time: every command that changes the flash, the modem's
// items or the file systems holds an exclusive lock on "/run/upgrader.lock"
// from before its first change to its end. A second one does not wait.
#pragma once

// In a folder that root alone can write: in a world-writable one any user
// could put a file there first, hold it, and so refuse every upgrade.
constexpr const char *UPGRADER_LOCK_PATH = "/run/upgrader.lock";

// Takes the lock without waiting. The descriptor that holds it, or -1 after
// logging "another upgrader is running\n" (or why the lock file cannot be
// used: one that is not root's is not used). The lock goes with the descriptor: with
// unlock_upgrader, or with the process, however it ends.
int lock_upgrader();

// Gives the lock up; -1 is no lock.
void unlock_upgrader(int fd);

// Holds the lock for the scope of one command.
struct upgrader_lock_guard {
    int fd;
    upgrader_lock_guard() : fd(lock_upgrader()) {}
    upgrader_lock_guard(const upgrader_lock_guard &) = delete;
    upgrader_lock_guard &operator=(const upgrader_lock_guard &) = delete;
    ~upgrader_lock_guard() { unlock_upgrader(fd); }
};
