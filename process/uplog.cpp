#include "process/uplog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/mtdutils.h"
#include "flash/update_partition.h"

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

namespace {

// The length of the well-formed UTF-8 sequence at p (at most end - p bytes)
// that may show as it is, or 0: an ill-formed byte, an overlong form, a
// surrogate, past U+10FFFF, or a code point that breaks or reorders lines.
size_t printable_utf8(const unsigned char *p, const unsigned char *end) {
    const unsigned char lead = p[0];
    size_t len;
    uint32_t code;
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (p[i] & 0x3f);
    }
    static const uint32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SHORTEST[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    if (code <= 0x9f ||                     // C1 controls
        code == 0x2028 || code == 0x2029 || // line and paragraph separators
        (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069) ||
        code == 0x200e || code == 0x200f || code == 0x061c) // bidirectional controls
        return 0;
    return len;
}

} // namespace

size_t uplog_escape(char *out, size_t room, const void *bytes, size_t count) {
    static const char HEX[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(bytes);
    const unsigned char *const end = p + count;
    // Room kept for the mark of a cut name and the zero byte.
    const size_t limit = room - 4;
    size_t n = 0;
    while (p < end) {
        char piece[4];
        size_t len = 0;
        const unsigned char c = *p;
        size_t take = 1;
        if (c == '\n' || c == '\r' || c == '\t' || c == '\\' || c == '\'') {
            piece[0] = '\\';
            piece[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : static_cast<char>(c);
            len = 2;
        } else if (c >= 0x20 && c < 0x7f) {
            piece[0] = static_cast<char>(c);
            len = 1;
        } else if (c >= 0x80 && (take = printable_utf8(p, end)) != 0) {
            len = 0; // copied whole below
        } else {
            take = 1;
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = HEX[c >> 4];
            piece[3] = HEX[c & 15];
            len = 4;
        }
        const size_t adds = len != 0 ? len : take;
        if (n + adds > limit) {
            memcpy(out + n, "...", 4);
            return n + 3;
        }
        memcpy(out + n, len != 0 ? piece : reinterpret_cast<const char *>(p), adds);
        n += adds;
        p += take;
    }
    out[n] = '\0';
    return n;
}

log_name::log_name(const char *name) {
    uplog_escape(text, sizeof text, name, strlen(name));
}

log_name::log_name(const void *bytes, size_t count) {
    uplog_escape(text, sizeof text, bytes, count);
}

void uplog_write_events(const mtd_write_events &events, const mtd_partition *partition) {
    for (uint32_t i = 0; i < events.marked && i < MTD_MARK_BOUND; ++i)
        uplog_write("marked bad block at 0x%08lx of '%s'\n",
                    static_cast<unsigned long>(events.marked_at[i]), partition->name);
    if (events.unmarked_at >= 0)
        uplog_write("block at 0x%08lx of '%s' not marked bad: this write marked %u already\n",
                    static_cast<unsigned long>(events.unmarked_at), partition->name, events.marked);
}

void uplog_partition_lookup(partition_lookup outcome, const char *name) {
    switch (outcome) {
    case partition_lookup::found:
        break;
    case partition_lookup::not_scanned:
        uplog_write("scan partition failed\n");
        break;
    case partition_lookup::not_found:
        uplog_write("can not find partition '%s'\n", name);
        break;
    case partition_lookup::no_info:
        uplog_write("can not get partition info\n");
        break;
    }
}
