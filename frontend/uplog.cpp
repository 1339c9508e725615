#include "frontend/uplog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr const char *UPLOG_PATH = "/2ndfile/uplog";
// Readable by all, written by root alone.
constexpr mode_t UPLOG_MODE = 0644;
// Longer messages (none of the fixed texts, only a long argument) are
// formatted straight onto the file instead.
constexpr size_t SHORT_MESSAGE = 512;

constexpr int UPLOG_FLAGS = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The log, opened for one message, or -1 when it is not to be written. The
// folder may be one others can write: what they put at the path is not
// written through. Never through a symbolic link, nor a FIFO (which would
// hold the command), and only a plain file of our own with no other name (a
// hard link someone made to a file of ours); anything else drops the message
// and is left as it is. A new log gets UPLOG_MODE whatever the umask; an
// older one keeps at most UPLOG_MODE, so nobody else can write it on.
int open_uplog() {
    bool created = false;
    int fd = open(UPLOG_PATH, UPLOG_FLAGS);
    if (fd < 0 && errno == ENOENT) {
        fd = open(UPLOG_PATH, UPLOG_FLAGS | O_CREAT | O_EXCL, UPLOG_MODE);
        created = fd >= 0;
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    // A file system without modes of its own refuses the change; the log
    // is still written there.
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = created ? UPLOG_MODE : mode & UPLOG_MODE;
    if (mode != wanted) {
        int ignored = fchmod(fd, wanted);
        (void)ignored;
    }
    return fd;
}

} // namespace

// Each message costs an open, a look at what was opened, a write and a
// close: a short message is formatted in memory and goes out in one write
// (a stream would add a size query and a seek to the end, which the NV
// backup would pay on each of its lines).
void uplog_write(const char *format, ...) {
    // The callers log errno after a message: the log's own calls leave it.
    const int saved_errno = errno;
    char text[SHORT_MESSAGE];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) {
        errno = saved_errno;
        return;
    }

    int fd = open_uplog();
    if (fd < 0) {
        errno = saved_errno;
        return;
    }
    if (static_cast<size_t>(length) < sizeof text) {
        ssize_t ignored = write(fd, text, static_cast<size_t>(length));
        (void)ignored;
    } else {
        va_start(args, format);
        vdprintf(fd, format, args);
        va_end(args);
    }
    close(fd);
    errno = saved_errno;
}

void escape_log_text(const void *bytes, size_t count, char *out, size_t size) {
    if (size == 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        char one[5];
        const unsigned char c = p[i];
        if (c == '\\')
            memcpy(one, "\\\\", 3);
        else if (c == '\r')
            memcpy(one, "\\r", 3);
        else if (c == '\n')
            memcpy(one, "\\n", 3);
        else if (c == '\t')
            memcpy(one, "\\t", 3);
        else if (c >= 0x20 && c < 0x7f) {
            one[0] = static_cast<char>(c);
            one[1] = '\0';
        } else
            snprintf(one, sizeof one, "\\x%02x", c);
        const size_t n = strlen(one);
        if (used + n >= size)
            break;
        memcpy(out + used, one, n);
        used += n;
    }
    out[used] = '\0';
}
