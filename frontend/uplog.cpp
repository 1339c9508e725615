#include "frontend/uplog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char *UPLOG_PATH = "/2ndfile/uplog";
// Longer messages (none of the fixed texts, only a long argument) are
// formatted straight onto the file instead.
constexpr size_t SHORT_MESSAGE = 512;
} // namespace

// The file is opened as fopen(path, "a") opens it, but without a stream: a
// short message is formatted in memory and goes out in one write, so each
// message costs an open, a write and a close (a stream adds a size query and
// a seek to the end, which the NV backup would pay on each of its lines).
void uplog_write(const char *format, ...) {
    char text[SHORT_MESSAGE];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        return;

    int fd = open(UPLOG_PATH, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    if (static_cast<size_t>(length) < sizeof text) {
        ssize_t ignored = write(fd, text, static_cast<size_t>(length));
        (void)ignored;
    } else {
        va_start(args, format);
        vdprintf(fd, format, args);
        va_end(args);
    }
    close(fd);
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
