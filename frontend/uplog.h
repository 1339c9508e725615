// The upgrade log: every message of the upgrader is appended to
// "/2ndfile/uplog", one short-lived stream per message.
#pragma once

// Appends one formatted message; dropped when the log cannot be opened or is
// not a plain file of root's with one name (a link, a FIFO, another user's).
void uplog_write(const char *format, ...) __attribute__((format(printf, 1, 2)));
