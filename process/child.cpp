#include "process/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A field of /proc/self/mountinfo with the kernel's escapes ("\040" for a
// blank, ...) decoded, in place.
void decode_field(char *field) {
    char *to = field;
    for (const char *p = field; *p != '\0'; ++to) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            *to = static_cast<char>((p[1] - '0') << 6 | (p[2] - '0') << 3 | (p[3] - '0'));
            p += 4;
        } else {
            *to = *p++;
        }
    }
    *to = '\0';
}

// The flags of a mount's own options ("rw,nosuid,nodev,relatime") that a
// remount gives anew.
unsigned long kept_flags(const char *options) {
    static const struct {
        const char *name;
        unsigned long flag;
    } KEPT[] = {{"nosuid", MS_NOSUID},
                {"nodev", MS_NODEV},
                {"noexec", MS_NOEXEC},
                {"nosymfollow", MS_NOSYMFOLLOW}};
    unsigned long flags = 0;
    for (const char *p = options; *p != '\0';) {
        const size_t n = strcspn(p, ",");
        for (const auto &k : KEPT)
            if (strlen(k.name) == n && strncmp(p, k.name, n) == 0)
                flags |= k.flag;
        p += n;
        if (*p == ',')
            ++p;
    }
    return flags;
}

// Whether the mount point is the writable one or below it.
bool below(const char *point, const char *writable) {
    const size_t n = strlen(writable);
    if (n == 1 && writable[0] == '/')
        return true;
    return strncmp(point, writable, n) == 0 && (point[n] == '\0' || point[n] == '/');
}

// Every mount of a namespace of our own read-only, but the writable one and
// those below it. A mount point the namespace does not show as one (hidden
// below another mount, gone) is passed over. 0, or -1.
int confine(const char *writable) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return -1;
    FILE *table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return -1;
    char *line = nullptr;
    size_t room = 0;
    int result = 0;
    while (result == 0 && getline(&line, &room, table) > 0) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS ...
        char *fields[6], *rest = line;
        int n = 0;
        while (n < 6 && (fields[n] = strsep(&rest, " \n")) != nullptr)
            ++n;
        if (n < 6) {
            result = -1;
            break;
        }
        decode_field(fields[4]);
        if (below(fields[4], writable))
            continue;
        const unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | kept_flags(fields[5]);
        if (mount(nullptr, fields[4], nullptr, flags, nullptr) != 0 && errno != ENOENT &&
            errno != EINVAL)
            result = -1;
    }
    free(line);
    fclose(table);
    return result;
}

// The writable folder as the namespace shows it, at the number of the
// descriptor we hold of it: the one the child is given. 0, or -1 when the
// path no longer leads to that folder.
int replace_folder(const char *writable, int folder) {
    const int fd = open(writable, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat was, now;
    const bool same = fd >= 0 && fstat(folder, &was) == 0 && fstat(fd, &now) == 0 &&
                      was.st_dev == now.st_dev && was.st_ino == now.st_ino &&
                      dup3(fd, folder, O_CLOEXEC) == folder;
    if (fd >= 0)
        close(fd);
    return same ? 0 : -1;
}

// In the child, before the program: the death signal first, then whether
// the upgrader is gone already (the signal would never come), then the
// mount namespace, then the descriptors. The upgrader has one thread, so
// the C library's locks are free after fork.
[[noreturn]] void become_program(const child_plan &plan, pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    if (plan.writable != nullptr &&
        (confine(plan.writable) != 0 || replace_folder(plan.writable, plan.writable_fd) != 0))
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
