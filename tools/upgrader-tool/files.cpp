/*
 * Gives the tool its file access and text parsing, with failures of file access reported through
 * complain() and returned as false. Input is read whole up to a limit the caller sets. Output goes
 * through an aside_file: open_aside() makes a temporary file, the caller writes to its stream, and
 * commit_aside() puts the result in place. Without a successful commit, the destructor removes a
 * temporary file made beside the target, so an early return leaves an existing regular output as
 * it was.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owners.h"

// Adds the prefix and the newline, so callers pass neither. Their strerror(errno) is evaluated
// before the first write here can change errno.
void complain(const char *format, ...) {
    fputs("upgrader-tool: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// Text beyond 511 bytes is cut off. The va_list is used up by the call; the caller needs va_copy
// to read it again.
std::string format_text(const char *format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    // '\r' counts as blank, so a line ending in CR LF leaves no '\r' on its last word.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (at < line.size()) {
        while (at < line.size() && blank(line[at]))
            ++at;
        size_t start = at;
        while (at < line.size() && !blank(line[at]))
            ++at;
        // Start and end are equal only when trailing blanks ran to the end of the line.
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

std::string shown_name(const std::string &path) {
    return path == "-" ? std::string("standard input") : path;
}

// Exactly limit bytes are accepted. A failed open leaves content untouched; a later failure can
// leave it partly filled, so callers use it only on true.
bool read_whole(const std::string &path, std::vector<unsigned char> *content, uint64_t limit,
                const char *what) {
    FILE *file = stdin;
    if (path != "-") {
        file = fopen(path.c_str(), "rb");
        if (file == nullptr) {
            complain("%s: %s", path.c_str(), strerror(errno));
            return false;
        }
    }
    content->clear();
    auto too_large = [&] {
        complain("%s: more than %llu bytes, larger than %s can be", shown_name(path).c_str(),
                 static_cast<unsigned long long>(limit), what);
        if (file != stdin)
            fclose(file);
        return false;
    };
    // A regular file tells its size; anything else is counted as it comes.
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > limit)
        return too_large();
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        // content never grows past limit, so the subtraction cannot wrap. With limit 10 and 8
        // bytes held, a chunk of 3 is refused because 3 > 2.
        if (got > limit - content->size())
            return too_large();
        content->insert(content->end(), chunk, chunk + got);
    }
    bool ok = ferror(file) == 0;
    if (!ok)
        complain("%s: read error at offset %zu: %s", shown_name(path).c_str(), content->size(),
                 strerror(errno));
    if (file != stdin)
        fclose(file);
    return ok;
}

// commit_aside() clears file before closing it, so the stream is not closed twice.
aside_file::~aside_file() {
    if (file != nullptr)
        fclose(file);
    if (!committed && !temp.empty())
        unlink(temp.c_str());
}

bool open_aside(const std::string &path, aside_file *out) {
    out->path = path;
    struct stat st;
    // Renaming over a device or a pipe would replace it with a regular file, so these and standard
    // output get the content copied in at commit.
    out->special = path == "-" || (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
    if (out->special) {
        out->file = tmpfile();
        if (out->file == nullptr) {
            complain("cannot make a temporary file: %s", strerror(errno));
            return false;
        }
        return true;
    }
    // In the same folder, so the rename at commit stays within one file system.
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        complain("%s: cannot write beside it: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Set only once the file exists, so the destructor never unlinks a name that was not created
    // here.
    out->temp = temp;
    // mkstemp gives 0600; the output gets the mode a plain creation would give.
    mode_t mask = umask(0);
    // The umask can be read only by setting it, so it is put back at once. A umask of 022 gives
    // mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    out->file = fdopen(fd, "w+b");
    if (out->file == nullptr) {
        close(fd);
        complain("%s: %s", temp.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool commit_aside(aside_file *out) {
    FILE *file = out->file;
    out->file = nullptr;
    if (out->special) {
        // The target is opened only now, so a run that fails before the commit writes nothing to
        // it.
        FILE *target = out->path == "-" ? stdout : fopen(out->path.c_str(), "wb");
        bool ok = target != nullptr && fflush(file) == 0 && fseek(file, 0, SEEK_SET) == 0;
        unsigned char chunk[65536];
        size_t got;
        while (ok && (got = fread(chunk, 1, sizeof chunk, file)) > 0)
            ok = fwrite(chunk, 1, got, target) == got;
        ok = ok && ferror(file) == 0 && fflush(target) == 0;
        fclose(file);
        if (target != nullptr && target != stdout && fclose(target) != 0)
            ok = false;
        if (!ok)
            complain("%s: write failed: %s",
                     out->path == "-" ? "standard output" : out->path.c_str(), strerror(errno));
        out->committed = ok;
        return ok;
    }
    // The data is synced before the rename, so after a crash the final name does not lead to
    // content that was never written out.
    bool ok = fflush(file) == 0 && fsync(fileno(file)) == 0;
    // fclose() stands first so that the stream is closed even when the flush failed.
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        complain("%s: write failed: %s", out->temp.c_str(), strerror(errno));
        return false;
    }
    if (rename(out->temp.c_str(), out->path.c_str()) != 0) {
        complain("%s: cannot rename %s to it: %s", out->path.c_str(), out->temp.c_str(),
                 strerror(errno));
        return false;
    }
    out->committed = true;
    return true;
}

// Base 0 takes the prefixes of C: "0x10" is 16 and "010" is 8. With a suffix allowed, "4K" is 4 *
// 1024 = 4096. No digits, trailing characters or an overflow give false and leave *value alone.
bool parse_number(const std::string &text, bool allow_suffix, int64_t *value) {
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str())
        return false;
    long long unit = 1;
    if (allow_suffix && (*end == 'K' || *end == 'k')) {
        unit = 1024;
        ++end;
    } else if (allow_suffix && (*end == 'M' || *end == 'm')) {
        unit = 1024 * 1024;
        ++end;
    }
    if (*end != '\0' || __builtin_mul_overflow(n, unit, &n))
        return false;
    *value = n;
    return true;
}

// The range is checked in 64 bits before narrowing, so "-1" and "4294967296" are refused instead
// of wrapping.
bool parse_u32(const std::string &text, uint32_t *value) {
    int64_t n = 0;
    if (!parse_number(text, false, &n) || n < 0 || n > 0xFFFFFFFFLL)
        return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

// Appends to names without clearing it, then sorts the whole list, since readdir() promises no
// order.
bool names_in(const std::string &dir, std::vector<std::string> *names) {
    dir_guard d{opendir(dir.c_str())};
    if (d.dir == nullptr) {
        complain("%s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    while (dirent *e = readdir(d.dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    }
    bool ok = errno == 0;
    if (!ok)
        complain("%s: %s", dir.c_str(), strerror(errno));
    std::sort(names->begin(), names->end());
    return ok;
}
