#include "image/digest_child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image/libcrypto.h"
#include "process/uplog.h"

namespace {

// The child's reads and the copy feed's writes, a stage at a time.
constexpr size_t STAGE_SIZE = 64 * 1024;
// Room in the child's pipe: a few erase blocks, so that the upgrader goes on while the child
// is behind. Without it (the system's limit) the pipe's default.
constexpr int PIPE_ROOM = 1024 * 1024;
// What the child digests between two yields of the CPU (about 0.2 ms on the lab's core): an
// idle-priority process that woke with the scheduler's credit for its sleep may be picked
// before one of normal priority that is runnable, and would keep it waiting until the next
// tick; yielding, it waits at most a slice.
constexpr size_t HASH_SLICE = 4096;
// What one tee() asks for: all the source holds.
constexpr size_t TEE_MAX = 1024 * 1024;

// A write into the child's pipe that finds the child gone fails with EPIPE instead of killing
// the upgrader: SIGPIPE is blocked around it, and the one it raised taken back.
struct pipe_signal_guard {
    sigset_t pipe_only, before;
    bool was_pending = false;
    pipe_signal_guard() {
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        sigprocmask(SIG_BLOCK, &pipe_only, &before);
    }
    pipe_signal_guard(const pipe_signal_guard &) = delete;
    pipe_signal_guard &operator=(const pipe_signal_guard &) = delete;
    ~pipe_signal_guard() {
        if (!was_pending) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
            }
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
};

// Writes all of it into the child's pipe; false when the child is gone.
bool write_all(int fd, const unsigned char *p, size_t n) {
    pipe_signal_guard guard;
    while (n != 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// In the child: the digest of the first covered bytes of the feed, then the rest of a pipe
// drained, so that the upgrader never waits on a full pipe. Never returns.
[[noreturn]] void digest_in_child(const digest_child &child, const libcrypto &lib, int in,
                                  uint64_t covered, off_t start) {
    sched_param idle{};
    if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0)
        _exit(2);
    EVP_MD_CTX *ctx = lib.EVP_MD_CTX_new();
    if (ctx == nullptr || lib.EVP_DigestInit_ex(ctx, lib.EVP_sha256(), nullptr) != 1)
        _exit(3);
    unsigned char *buf = child.stage;
    uint64_t done = 0;
    while (done < covered) {
        const size_t want =
            covered - done < STAGE_SIZE ? static_cast<size_t>(covered - done) : STAGE_SIZE;
        const ssize_t got = child.feed == digest_feed::file
                                ? pread(in, buf, want, start + static_cast<off_t>(done))
                                : read(in, buf, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            _exit(4); // the feed ended before the image did
        // A slice at a time, giving the CPU up between them: a process of normal priority
        // that became runnable while this one ran (the feeder of a pipe, say) goes first.
        for (size_t at = 0; at < static_cast<size_t>(got); at += HASH_SLICE) {
            const size_t left = static_cast<size_t>(got) - at;
            if (lib.EVP_DigestUpdate(ctx, buf + at, left < HASH_SLICE ? left : HASH_SLICE) != 1)
                _exit(3);
            sched_yield();
        }
        done += static_cast<uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (lib.EVP_DigestFinal_ex(ctx, digest, &size) != 1 || size != DIGEST_CHILD_ANSWER_SIZE)
        _exit(3);
    if (!write_all(child.answer, digest, size))
        _exit(5);
    if (child.feed != digest_feed::file) {
        for (;;) {
            const ssize_t got = read(in, buf, STAGE_SIZE);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
    }
    _exit(0);
}

// Whether the file open on fd is a regular one that nobody can write while we hold it: a read
// lease, taken only while nobody has it open for writing, is broken by any later opening for
// writing or truncation (seen at the end). No signal is sent for the break: the lease's owner
// is none.
bool lease_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return false;
    if (fcntl(fd, F_SETOWN, 0) != 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return true;
}

void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

} // namespace

digest_child::~digest_child() {
    stop_digest_child(this);
}

int start_digest_child(digest_child *child, const libcrypto &lib, int source, uint64_t covered,
                       const void *head, size_t taken) {
    stop_digest_child(child);
    struct stat st;
    digest_feed feed = digest_feed::copy;
    off_t start = 0;
    if (source >= 0 && fstat(source, &st) == 0 && S_ISFIFO(st.st_mode)) {
        feed = digest_feed::tee;
    } else if (source >= 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(source, 0, SEEK_CUR);
        if (at >= static_cast<off_t>(taken) && lease_file(source)) {
            feed = digest_feed::file;
            start = at - static_cast<off_t>(taken);
        }
    }
    child->stage = static_cast<unsigned char *>(malloc(STAGE_SIZE));
    int data[2] = {-1, -1}, answer[2] = {-1, -1};
    if (child->stage == nullptr || pipe2(answer, O_CLOEXEC) != 0 ||
        (feed != digest_feed::file && pipe2(data, O_CLOEXEC) != 0)) {
        if (feed == digest_feed::file)
            fcntl(source, F_SETLEASE, F_UNLCK);
        for (int *fd : {&data[0], &data[1], &answer[0], &answer[1]})
            close_fd(fd);
        free(child->stage);
        child->stage = nullptr;
        return -1;
    }
    if (data[1] >= 0)
        fcntl(data[1], F_SETPIPE_SZ, PIPE_ROOM);
    child->feed = feed;
    child->source = feed == digest_feed::copy ? -1 : source;
    child->data = data[1];
    child->answer = answer[0];
    child->broken = false;
    child->teed = 0;
    child->staged = 0;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(6);
        close(data[1]);
        close(answer[0]);
        child->answer = answer[1];
        digest_in_child(*child, lib, feed == digest_feed::file ? source : data[0], covered, start);
    }
    close_fd(&data[0]);
    close_fd(&answer[1]);
    if (pid < 0) {
        stop_digest_child(child);
        return -1;
    }
    child->pid = pid;
    // What the caller read before the child was there, for a pipe.
    if (feed == digest_feed::tee && taken != 0 &&
        !write_all(child->data, static_cast<const unsigned char *>(head), taken))
        child->broken = true;
    return 0;
}

ssize_t digest_child_read(digest_child *child, int fd, void *buf, size_t count) {
    if (child->pid < 0 || child->feed != digest_feed::tee || child->broken || fd != child->source)
        return read(fd, buf, count);
    if (child->teed == 0) {
        pipe_signal_guard guard;
        ssize_t n;
        do
            n = tee(child->source, child->data, TEE_MAX, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            // The child is gone (or the pipe refuses): it gives no digest now, and the
            // upgrader reads on as it would without it.
            child->broken = true;
            return read(fd, buf, count);
        }
        child->teed = static_cast<size_t>(n);
    }
    // Nothing beyond what the child has: the end of the input (0) reads as it is.
    const size_t ask = child->teed != 0 && child->teed < count ? child->teed : count;
    const ssize_t got = read(fd, buf, ask);
    if (got > 0)
        child->teed -=
            static_cast<size_t>(got) < child->teed ? static_cast<size_t>(got) : child->teed;
    return got;
}

void feed_digest_child(digest_child *child, const void *data, size_t count) {
    if (child->pid < 0 || child->feed != digest_feed::copy || child->broken)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (count != 0) {
        const size_t room = STAGE_SIZE - child->staged;
        const size_t n = count < room ? count : room;
        memcpy(child->stage + child->staged, p, n);
        child->staged += n;
        p += n;
        count -= n;
        if (child->staged == STAGE_SIZE) {
            if (!write_all(child->data, child->stage, STAGE_SIZE)) {
                child->broken = true;
                return;
            }
            child->staged = 0;
        }
    }
}

int finish_digest_child(digest_child *child, unsigned char out[DIGEST_CHILD_ANSWER_SIZE]) {
    if (child->pid < 0)
        return -1;
    if (child->feed == digest_feed::copy && !child->broken && child->staged != 0 &&
        !write_all(child->data, child->stage, child->staged))
        child->broken = true;
    close_fd(&child->data);
    // What remains is drained at normal priority: the upgrader waits for nothing else.
    sched_param normal{};
    sched_setscheduler(child->pid, SCHED_OTHER, &normal);
    size_t got = 0;
    while (got < DIGEST_CHILD_ANSWER_SIZE) {
        const ssize_t n = read(child->answer, out + got, DIGEST_CHILD_ANSWER_SIZE - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    int status = 0;
    pid_t reaped;
    do
        reaped = waitpid(child->pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    child->pid = -1;
    bool kept = true;
    if (child->feed == digest_feed::file) {
        kept = fcntl(child->source, F_GETLEASE) == F_RDLCK;
        fcntl(child->source, F_SETLEASE, F_UNLCK);
    }
    stop_digest_child(child);
    if (reaped < 0 || WIFSIGNALED(status)) {
        uplog_write("image digest process killed by signal %d\n",
                    reaped < 0 ? 0 : WTERMSIG(status));
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        uplog_write("image digest process ended with status %d\n", WEXITSTATUS(status));
        return -1;
    }
    if (got != DIGEST_CHILD_ANSWER_SIZE || child->broken) {
        uplog_write("image digest process answered %d of %d bytes\n", static_cast<int>(got),
                    static_cast<int>(DIGEST_CHILD_ANSWER_SIZE));
        return -1;
    }
    if (!kept) {
        uplog_write("image file opened for writing while it was read\n");
        return -1;
    }
    return 0;
}

void stop_digest_child(digest_child *child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (child->feed == digest_feed::file)
            fcntl(child->source, F_SETLEASE, F_UNLCK);
    }
    child->pid = -1;
    close_fd(&child->data);
    close_fd(&child->answer);
    child->source = -1;
    free(child->stage);
    child->stage = nullptr;
    child->staged = 0;
    child->teed = 0;
}
