// Reading inputs whole and writing outputs aside, for upgrader-tool.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Prints "upgrader-tool: " and the message, and a line end, on standard error.
[[gnu::format(printf, 1, 2)]] void complain(const char *format, ...);

// The message a printf format and its arguments make (at most 511 bytes).
[[gnu::format(printf, 1, 0)]] std::string format_text(const char *format, va_list args);

// The lines of a text without their line ends; a last line without one counts, an empty text
// has none.
std::vector<std::string> lines_of(const std::string &text);

// The words of a line, split at blanks, tabs and carriage returns.
std::vector<std::string> words_of(const std::string &line);

// How a path is named in messages: "standard input" for "-".
std::string shown_name(const std::string &path);

// The names in folder DIR, in byte order, without "." and "..". False, with a message, when it
// cannot be read.
bool names_in(const std::string &dir, std::vector<std::string> *names);

// What the tool reads at most of one input, counted as it reads (a pipe or /dev/zero has no
// size to look at first). An image: 2 GiB - 1, the farthest a table entry's offset (32-bit
// signed) reaches, beyond any "firmware" partition. A key or signature file: 64 KiB (an
// Ed25519 key in PEM is about 120 bytes).
constexpr uint64_t IMAGE_FILE_MAX = 0x7fffffff;
constexpr uint64_t KEY_FILE_MAX = 64 * 1024;

// The whole content of PATH ("-": standard input), at most LIMIT bytes. False, with a message,
// when it cannot be read or holds more (WHAT names the kind of file in the message).
bool read_whole(const std::string &path, std::vector<unsigned char> *content,
                uint64_t limit = IMAGE_FILE_MAX, const char *what = "an image");

// An output written aside (a temporary file in the same folder) and renamed over its path by
// commit_aside, so a run that fails leaves no output and an old file in place. The path "-"
// is standard output: the content is collected in an anonymous file and copied out on commit,
// as it is for a path that names something other than a regular file (a device, a pipe).
struct aside_file {
    std::string path;
    std::string temp;
    FILE *file = nullptr;
    bool special = false; // standard output, or not a regular file: copied on commit
    bool committed = false;

    aside_file() = default;
    aside_file(const aside_file &) = delete;
    aside_file &operator=(const aside_file &) = delete;
    ~aside_file();
};

bool open_aside(const std::string &path, aside_file *out);
// Flushes, closes and renames (or copies to standard output). False, with a message, when any
// of it fails; the temporary file is gone then as well.
bool commit_aside(aside_file *out);

// Numbers of the command line: decimal, 0x hexadecimal or 0 octal; with allow_suffix also K and
// M (times 1024 and 1024 * 1024).
bool parse_number(const std::string &text, bool allow_suffix, int64_t *value);
bool parse_u32(const std::string &text, uint32_t *value);
