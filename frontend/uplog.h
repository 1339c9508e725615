// The upgrade log: every message of the upgrader is appended to
// "/2ndfile/uplog", one short-lived stream per message.
#pragma once

#include <cstddef>

// Appends one formatted message; dropped when the log cannot be opened or is
// not a plain file of root's with one name (a link, a FIFO, another user's).
void uplog_write(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Room for count bytes as escape_log_text writes them, with the terminating zero.
constexpr size_t escaped_log_size(size_t count) {
    return 4 * count + 1;
}

// Bytes from a file or an image as a message shows them, so that none can end
// a line or start another: printable ASCII as it is, a backslash doubled,
// carriage return, line feed and tab as \r, \n and \t, every other byte as
// \xNN. Always terminated; when out is too small, cut before the escape that
// does not fit.
void escape_log_text(const void *bytes, size_t count, char *out, size_t size);
