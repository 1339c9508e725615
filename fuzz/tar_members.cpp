// An uncompressed tar archive, as gunzip leaves a payload, read by the
// device's tar header reader (read_members), which lists every path the
// archive makes before anything is cleared.
//
// Input: one byte of options, then the archive.
//   byte 0, bits 0-3: fail that allocation of the reading (1 to 15; 0: none)
// The archive is read from a file of its own (a memfd, as the uncompress
// reads one without a name). Checked besides the sanitizers:
// - the result and the log: 0 and nothing logged, or -1 and exactly one
//   line, one of the reader's ("can not read payload members", "can not
//   malloc space", "payload conflict at '/mnt/system/PATH'"), a name in it
//   escaped, so that nothing an archive holds adds a line;
// - the list: sorted, one entry a path, "" first (a folder), every path
//   normalised (no leading '/', no empty, "." or ".." component), every
//   folder on the way to a path listed as a folder;
// - with an allocation failing: "can not malloc space" and -1, or what the
//   reading without the failure gives, when it needed fewer allocations or
//   refused the archive before;
// - the model: libarchive reading the same bytes. Where the reader takes the
//   archive and libarchive reads it to its end without a warning, both make
//   the same paths, each a folder or not alike; where libarchive's paths are
//   sound and one is both a folder and something else, the reader refuses
//   the archive at the first such path. Where the two read a header
//   differently by design, the model takes the device's tar's rule: the
//   prefix field of a header that is not POSIX ustar (an old GNU or v7 one)
//   is part of the name for the device's tar and ignored by libarchive.
//   The reader may refuse archives that libarchive reads (its fields, magic
//   and types are those tar unpacks as named; a ".." component): no check
//   in that direction but the conflict.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "base/owners.h"
#include "fuzz.h"
#include "image/members.h"
#include "kdouble/kdouble.h"
#include "process/uplog.h"

namespace {

constexpr const char *MOUNT_POINT = "/mnt/system";
// The reader refuses a hard link to no earlier file of the archive before it
// looks for conflicts; libarchive has no such rule, so the model leaves that
// refusal to the host tests.
constexpr const char *HARD_LINK_REFUSED = "hard link to no earlier file of the payload at";
constexpr size_t BLOCK = 512;

using listing = std::map<std::string, uint8_t>; // path -> MEMBER_FOLDER or MEMBER_OTHER

struct reader_result {
    int result;
    std::string log;
    listing paths;
};

reader_result read_archive(const unsigned char *data, size_t size, int fail) {
    fd_guard file(memfd_create("archive", MFD_CLOEXEC));
    FUZZ_CHECK(file.fd >= 0);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(file.fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    kd::reset();
    kd::provide_dir("/2ndfile/");
    reader_result out;
    {
        member_list m;
        if (fail != 0)
            kd::fail_alloc(fail);
        out.result = read_members(file.fd, MOUNT_POINT, &m);
        kd::fail_alloc(0);
        FUZZ_CHECK(out.result == 0 || out.result == -1);
        if (out.result == 0) {
            FUZZ_CHECK(m.count >= 1 && m.count <= m.slots && m.used <= m.room);
            const char *last = nullptr;
            for (size_t i = 0; i < m.count; ++i) {
                FUZZ_CHECK(m.entries[i].at < m.used);
                const char *name = m.names + m.entries[i].at;
                const uint8_t kind = m.entries[i].kind;
                FUZZ_CHECK(kind == MEMBER_FOLDER || kind == MEMBER_OTHER);
                FUZZ_CHECK(last == nullptr || strcmp(last, name) < 0);
                last = name;
                out.paths[name] = kind;
            }
        }
    }
    out.log = kd::log_text();
    FUZZ_CHECK(kd::open_descriptors() == 0);
    return out;
}

// A path as tar makes it: leading slashes, empty and "." components
// dropped. *dotdot when a ".." component is among them.
std::string normalised(const std::string &raw, bool *dotdot) {
    std::string out;
    size_t at = 0;
    while (at <= raw.size()) {
        size_t end = raw.find('/', at);
        if (end == std::string::npos)
            end = raw.size();
        const std::string part = raw.substr(at, end - at);
        if (part == "..")
            *dotdot = true;
        if (!part.empty() && part != ".")
            out += (out.empty() ? "" : "/") + part;
        at = end + 1;
    }
    return out;
}

uint64_t octal(const unsigned char *field, size_t len) {
    uint64_t v = 0;
    size_t i = 0;
    while (i < len && field[i] == ' ')
        ++i;
    for (; i < len && field[i] >= '0' && field[i] <= '7' && v >> 60 == 0; ++i)
        v = v << 3 | static_cast<uint64_t>(field[i] - '0');
    return v;
}

// What libarchive makes of the archive.
struct model {
    bool defined = false; // read to its end, no warning, every path sound
    bool dotdot = false;
    listing paths;          // with the folders on the way
    bool conflicts = false; // a path is both a folder and something else
    std::string conflict;   // the first such path
};

// Whether an extended header's records ("LENGTH KEY=VALUE\n" each) name the
// member: a "path" record among them.
bool pax_path(const unsigned char *records, size_t room, uint64_t length) {
    const std::string text(reinterpret_cast<const char *>(records),
                           static_cast<size_t>(std::min<uint64_t>(length, room)));
    for (size_t at = 0; at < text.size();) {
        const size_t blank = text.find(' ', at);
        if (blank == std::string::npos)
            return false;
        const unsigned long long n = strtoull(text.c_str() + at, nullptr, 10);
        if (n == 0 || n > text.size() - at)
            return false;
        if (text.compare(blank + 1, 5, "path=") == 0 && blank + 1 < at + n)
            return true;
        at += static_cast<size_t>(n);
    }
    return false;
}

bool empty_header(const unsigned char *h) {
    return h[0] == 0 && h[345] == 0;
}

// libarchive over the archive from base, as far as it reads it: the paths
// into kinds (a path made as both: MEMBER_FOLDER | MEMBER_OTHER). False when
// it meets a fault or warns; *end: where the end it found lies.
bool libarchive_run(const unsigned char *data, size_t size, size_t base,
                    std::map<std::string, uint8_t> *kinds, bool *dotdot, size_t *end) {
    archive *a = archive_read_new();
    FUZZ_CHECK(a != nullptr);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    if (archive_read_open_memory(a, data + base, size - base) != ARCHIVE_OK) {
        archive_read_free(a);
        return false;
    }
    bool sound = true;
    *end = base;
    for (;;) {
        archive_entry *entry = nullptr;
        // libarchive takes a failed name conversion for a want of memory, and
        // exits, when errno still says ENOMEM (from the reader's failed
        // allocation).
        errno = 0;
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF)
            break;
        const char *raw = status == ARCHIVE_OK ? archive_entry_pathname(entry) : nullptr;
        if (raw == nullptr) {
            sound = false;
            break;
        }
        std::string name = raw;
        // The header itself, behind the long name or extended headers that
        // libarchive took with it.
        const int64_t first = archive_read_header_position(a);
        size_t at = first < 0 ? size : base + static_cast<size_t>(first);
        bool long_name = false;
        while (at + BLOCK <= size) {
            const unsigned char *h = data + at;
            const char type = static_cast<char>(h[156]);
            if (type != 'L' && type != 'K' && type != 'x' && type != 'g')
                break;
            const uint64_t length = octal(h + 124, 12);
            long_name = long_name || type == 'L' ||
                        (type == 'x' && pax_path(data + at + BLOCK, size - at - BLOCK, length));
            at += BLOCK + (length + BLOCK - 1) / BLOCK * BLOCK;
        }
        if (at + BLOCK <= size && empty_header(data + at)) {
            // No name and no prefix: an empty header for the device's tar,
            // whatever else it holds, ending the archive when the one before
            // was empty too. A long name ahead of it names the next member
            // for the device's tar: no model for that.
            sound = !long_name;
            *end = at;
            break;
        }
        if (at + BLOCK <= size) {
            const unsigned char *h = data + at;
            if (!long_name && memcmp(h + 257, "ustar\0", 6) != 0 && h[345] != 0) {
                const std::string prefix(reinterpret_cast<const char *>(h + 345),
                                         strnlen(reinterpret_cast<const char *>(h + 345), 155));
                const std::string field(reinterpret_cast<const char *>(h),
                                        strnlen(reinterpret_cast<const char *>(h), 100));
                name = prefix + "/" + field;
            }
        }
        const std::string path = normalised(name, dotdot);
        // A plain file named with a trailing slash is a folder, for both;
        // libarchive tells so by the name it read.
        const bool folder =
            archive_entry_filetype(entry) == AE_IFDIR ||
            (archive_entry_filetype(entry) == AE_IFREG && !name.empty() && name.back() == '/');
        const uint8_t kind = folder ? MEMBER_FOLDER : MEMBER_OTHER;
        (*kinds)[path] |= kind;
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            (*kinds)[path.substr(0, slash)] |= MEMBER_FOLDER;
        if (archive_read_data_skip(a) != ARCHIVE_OK) {
            sound = false;
            break;
        }
        *end = base + static_cast<size_t>(archive_filter_bytes(a, 0));
    }
    archive_read_free(a);
    return sound;
}

model libarchive_model(const unsigned char *data, size_t size) {
    model out;
    std::map<std::string, uint8_t> kinds;
    bool sound = true;
    // libarchive ends the archive at its first block of zeros; the device's
    // tar passes over a single empty header and ends at two in a row:
    // libarchive reads on behind each lone one.
    for (size_t base = 0;;) {
        size_t end = 0;
        if (!libarchive_run(data, size, base, &kinds, &out.dotdot, &end)) {
            sound = false;
            break;
        }
        if (end + 2 * BLOCK <= size && empty_header(data + end) &&
            !empty_header(data + end + BLOCK)) {
            base = end + BLOCK;
            continue;
        }
        break;
    }
    kinds[""] |= MEMBER_FOLDER;
    out.defined = sound && !out.dotdot;
    for (const auto &[path, kind] : kinds) {
        if (kind == (MEMBER_FOLDER | MEMBER_OTHER) && !out.conflicts) {
            out.conflicts = true;
            out.conflict = path;
        }
        out.paths[path] = kind == MEMBER_FOLDER ? MEMBER_FOLDER : MEMBER_OTHER;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    // libarchive converts pax names (UTF-8) to the locale's characters and
    // warns about every name it cannot convert.
    setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const int fail = data[0] & 15;
    const unsigned char *archive = data + 1;
    const size_t archive_size = size - 1;

    const reader_result got = read_archive(archive, archive_size, 0);
    // The log: nothing, or one line the reader writes.
    if (got.result == 0) {
        FUZZ_CHECK(got.log.empty());
        FUZZ_CHECK(got.paths.count("") == 1 && got.paths.at("") == MEMBER_FOLDER);
        for (const auto &[path, kind] : got.paths) {
            bool dotdot = false;
            FUZZ_CHECK(normalised(path, &dotdot) == path && !dotdot);
            for (size_t slash = path.find('/'); slash != std::string::npos;
                 slash = path.find('/', slash + 1)) {
                const auto above = got.paths.find(path.substr(0, slash));
                FUZZ_CHECK(above != got.paths.end() && above->second == MEMBER_FOLDER);
            }
        }
    } else {
        FUZZ_CHECK(!got.log.empty() && got.log.find('\n') == got.log.size() - 1);
        const auto at_a_path = [&](const char *what) {
            const std::string start = std::string(what) + " '" + MOUNT_POINT;
            return got.log.compare(0, start.size(), start) == 0 &&
                   got.log.compare(got.log.size() - 2, 2, "'\n") == 0;
        };
        FUZZ_CHECK(got.log == "can not read payload members\n" ||
                   got.log == "can not malloc space\n" || at_a_path("payload conflict at") ||
                   at_a_path(HARD_LINK_REFUSED));
    }

    if (fail != 0) {
        const reader_result failed = read_archive(archive, archive_size, fail);
        if (failed.result != 0) {
            FUZZ_CHECK(failed.log == "can not malloc space\n" ||
                       (got.result != 0 && failed.log == got.log));
        } else {
            FUZZ_CHECK(got.result == 0 && failed.paths == got.paths);
        }
    }

    const model want = libarchive_model(archive, archive_size);
    if (want.defined) {
        if (got.result == 0) {
            FUZZ_CHECK(!want.conflicts);
            FUZZ_CHECK(got.paths == want.paths);
        } else if (want.conflicts && got.log != "can not read payload members\n" &&
                   got.log.compare(0, strlen(HARD_LINK_REFUSED), HARD_LINK_REFUSED) != 0) {
            FUZZ_CHECK(got.log == "payload conflict at '" + std::string(MOUNT_POINT) +
                                      (want.conflict.empty() ? "" : "/") +
                                      log_name{want.conflict.c_str()}.text + "'\n");
        }
    }
    kd::reset();
    return 0;
}
