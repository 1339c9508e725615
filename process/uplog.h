// The upgrade log: every message of the upgrader is appended to
// "/2ndfile/uplog", one short-lived stream per message.
#pragma once

#include <cstddef>

// Appends one formatted message; dropped when the log cannot be opened or is
// not a plain file of root's with one name (a link, a FIFO, another user's).
void uplog_write(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct mtd_partition;
struct mtd_write_events;

// What a partition writer did that outlasts it, in the log: one line per
// block it marked bad, and one for a block it did not mark past its bound,
// naming the partition.
void uplog_write_events(const mtd_write_events &events, const mtd_partition *partition);

enum class partition_lookup;

// Why find_update_partition found no partition called name, in the log:
// "scan partition failed\n", "can not find partition '%s'\n" or "can not
// get partition info\n".
void uplog_partition_lookup(partition_lookup outcome, const char *name);

// A name from outside (a payload's member, an image's table entry, a file's
// bytes) as it goes into a log line: every byte that could end the line or
// change how the line shows is written as an escape, so one message stays
// one line and says what the name holds. '\n', '\r', '\t', '\\' and '\''
// (names are quoted) as C's escapes; every other control character, DEL,
// any byte that is not part of well-formed UTF-8, and the UTF-8 forms of the
// C1 controls, the line and paragraph separators and the bidirectional
// controls as \xNN. Well-formed UTF-8 otherwise stays as it is. A name whose
// escaped form does not fit in LOG_NAME_MAX bytes is cut, ending in "...".
constexpr size_t LOG_NAME_MAX = 1024;
struct log_name {
    char text[LOG_NAME_MAX + 1];
    explicit log_name(const char *name);
    log_name(const void *bytes, size_t count);
    log_name(const log_name &) = delete;
    log_name &operator=(const log_name &) = delete;
};

// The escaped form of count bytes into out (room bytes, at least 4), ended
// by a zero byte and cut as above. The length of the text.
size_t uplog_escape(char *out, size_t room, const void *bytes, size_t count);
