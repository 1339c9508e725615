#include "image/members.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/owners.h"
#include "image/fit.h"
#include "process/uplog.h"

namespace {

constexpr size_t BLOCK = 512;
// A long name or an extended header held in memory: tar holds them whole,
// and no name on a partition comes near this.
constexpr uint64_t LONG_TEXT_MAX = 1 << 20;

// Fields of a tar header block.
constexpr size_t NAME_AT = 0, NAME_LEN = 100;
constexpr size_t SIZE_AT = 124, SIZE_LEN = 12;
constexpr size_t CHKSUM_AT = 148, CHKSUM_LEN = 8;
constexpr size_t TYPE_AT = 156;
constexpr size_t LINK_AT = 157, LINK_LEN = 100;
constexpr size_t MAGIC_AT = 257;
constexpr size_t PREFIX_AT = 345, PREFIX_LEN = 155;

void log_at(const char *what, const char *mount_point, const char *name) {
    uplog_write("%s '%s%s%s'\n", what, log_name{mount_point}.text, *name != '\0' ? "/" : "",
                log_name{name}.text);
}

bool read_at(int fd, void *buf, size_t count, off_t at) {
    char *p = static_cast<char *>(buf);
    while (count > 0) {
        const ssize_t got = pread(fd, p, count, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        at += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

// A number field: octal digits after blanks, ended by a zero byte, a blank
// or the field's end; or GNU's base-256 form (first byte 0x80).
bool parse_number(const unsigned char *field, size_t len, uint64_t *value) {
    uint64_t v = 0;
    if (field[0] == 0x80) {
        for (size_t i = 1; i < len; ++i) {
            if (v >> 56 != 0)
                return false;
            v = v << 8 | field[i];
        }
        *value = v;
        return true;
    }
    size_t i = 0;
    while (i < len && field[i] == ' ')
        ++i;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v >> 60 != 0)
            return false;
        v = v << 3 | static_cast<uint64_t>(field[i] - '0');
    }
    if (i < len && field[i] != '\0' && field[i] != ' ')
        return false;
    *value = v;
    return true;
}

// The header's checksum as tar tests it: the sum of its bytes with the
// checksum field taken as blanks, as unsigned or as signed bytes.
bool checksum_ok(const unsigned char *h) {
    uint64_t stored;
    if (!parse_number(h + CHKSUM_AT, CHKSUM_LEN, &stored))
        return false;
    int64_t sum = 0, signed_sum = 0;
    for (size_t i = 0; i < BLOCK; ++i) {
        const bool in_field = i >= CHKSUM_AT && i < CHKSUM_AT + CHKSUM_LEN;
        sum += in_field ? ' ' : h[i];
        signed_sum += in_field ? ' ' : static_cast<signed char>(h[i]);
    }
    return static_cast<int64_t>(stored) == sum || static_cast<int64_t>(stored) == signed_sum;
}

bool magic_ok(const unsigned char *h) {
    static const unsigned char ZERO[5] = {};
    return memcmp(h + MAGIC_AT, "ustar", 5) == 0 || memcmp(h + MAGIC_AT, ZERO, 5) == 0;
}

uint64_t padded(uint64_t size) {
    return (size + BLOCK - 1) / BLOCK * BLOCK;
}

int compare_entries(const void *a, const void *b, void *names) {
    const auto *x = static_cast<const member_list::entry *>(a);
    const auto *y = static_cast<const member_list::entry *>(b);
    const char *base = static_cast<const char *>(names);
    const int c = strcmp(base + x->at, base + y->at);
    return c != 0 ? c : x->kind - y->kind;
}

// Adds a copy of the text to names, *at its place there; false without memory.
bool add_text(member_list *m, const char *text, size_t len, size_t *at) {
    if (m->used + len + 1 > m->room) {
        size_t room = m->room != 0 ? m->room : 4096;
        while (m->used + len + 1 > room)
            room *= 2;
        char *grown = static_cast<char *>(realloc(m->names, room));
        if (grown == nullptr)
            return false;
        m->names = grown;
        m->room = room;
    }
    memcpy(m->names + m->used, text, len);
    m->names[m->used + len] = '\0';
    *at = m->used;
    m->used += len + 1;
    return true;
}

// Room for one more of the count items of a malloc'd array of *slots:
// first slots to start with, twice as many each time it is full.
template <class T> bool room_for_one(T **items, size_t count, size_t *slots, size_t first) {
    if (count < *slots)
        return true;
    const size_t more = *slots != 0 ? *slots * 2 : first;
    auto *grown = static_cast<T *>(realloc(*items, more * sizeof **items));
    if (grown == nullptr)
        return false;
    *items = grown;
    *slots = more;
    return true;
}

bool add_entry(member_list *m, const char *path, size_t len, uint8_t kind, bool file = false,
               uint32_t order = 0) {
    if (!room_for_one(&m->entries, m->count, &m->slots, 256))
        return false;
    size_t at;
    if (!add_text(m, path, len, &at))
        return false;
    m->entries[m->count++] = {at, order, kind, static_cast<uint8_t>(file ? 1 : 0)};
    return true;
}

bool add_link(member_list *m, size_t at, const char *target, uint32_t order) {
    if (!room_for_one(&m->links, m->link_count, &m->link_slots, 16))
        return false;
    size_t target_at;
    if (!add_text(m, target, strlen(target), &target_at))
        return false;
    m->links[m->link_count++] = {at, target_at, order};
    return true;
}

// What the reading found wrong, when it is not the allocation.
enum class fault { none, memory, name };

// A raw name as tar takes it, into path (room for the raw name): leading
// slashes dropped, empty and "." components too. False for a ".."
// component, since tar would put the member somewhere else than it names.
bool normalise(const char *raw, char *path, size_t *length) {
    size_t len = 0;
    for (const char *p = raw; *p != '\0';) {
        const char *end = strchr(p, '/');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (n != 0 && !(n == 1 && p[0] == '.')) {
            if (len != 0)
                path[len++] = '/';
            memcpy(path + len, p, n);
            len += n;
        }
        p += n;
        if (*p == '/')
            ++p;
    }
    path[len] = '\0';
    *length = len;
    return true;
}

// Adds the path a member's raw name makes, with the folders on its way.
// previous: the last path added for a member, whose folders are in already.
// A hard link (target not null) is listed with its target, which must be
// relative and free of ".." to be looked for among the files at all.
fault add_member(member_list *m, const char *raw, uint8_t kind, bool file, uint32_t order,
                 const char *target, size_t *previous) {
    const size_t raw_len = strlen(raw);
    char *path = static_cast<char *>(malloc(raw_len + 1));
    if (path == nullptr)
        return fault::memory;
    size_t len = 0;
    if (!normalise(raw, path, &len)) {
        free(path);
        return fault::name;
    }
    // The folders shared with the previous member's path are in already.
    const char *before = m->names != nullptr ? m->names + *previous : "";
    size_t shared = 0;
    for (size_t i = 0; i <= len && before[i] == path[i]; ++i) {
        if (path[i] == '/' || path[i] == '\0')
            shared = i;
        if (path[i] == '\0')
            break;
    }
    bool ok = true;
    for (size_t i = shared + 1; ok && i < len; ++i)
        if (path[i] == '/')
            ok = add_entry(m, path, i, MEMBER_FOLDER);
    if (ok) {
        ok = add_entry(m, path, len, kind, file, order);
        if (ok)
            *previous = m->entries[m->count - 1].at;
    }
    if (ok && target != nullptr) {
        const size_t target_len = strlen(target);
        char *normal = static_cast<char *>(malloc(target_len + 1));
        size_t n = 0;
        ok = normal != nullptr;
        // "" matches no file: an absolute target, or one that climbs.
        if (ok && (target[0] == '/' || !normalise(target, normal, &n)))
            normal[0] = '\0';
        ok = ok && add_link(m, *previous, normal, order);
        free(normal);
    }
    free(path);
    return ok ? fault::none : fault::memory;
}

bool replace_text(malloc_ptr<char[]> *text, const char *value) {
    char *copy = strdup(value);
    if (copy == nullptr)
        return false;
    text->reset(copy);
    return true;
}

// An extended (pax) header's records, as tar reads them: "LENGTH KEY=VALUE\n"
// each; a malformed record ends the reading of the header. A "path" record
// names the next member, a "linkpath" record its link's target. False when
// a copy cannot be had: the member is not the one its header names.
bool read_pax_path(char *data, uint64_t size, malloc_ptr<char[]> *name, malloc_ptr<char[]> *link) {
    char *p = data;
    while (size != 0) {
        char *end = p;
        uint64_t len = 0;
        while (*end >= '0' && *end <= '9' && len <= size)
            len = len * 10 + static_cast<uint64_t>(*end++ - '0');
        if (end == p || len == 0 || len > size || *end != ' ' ||
            end + 1 >= p + static_cast<size_t>(len))
            return true;
        p[len - 1] = '\0';
        const char *value = end + 1;
        if (strncmp(value, "path=", 5) == 0) {
            if (!replace_text(name, value + 5))
                return false;
        } else if (strncmp(value, "linkpath=", 9) == 0) {
            if (!replace_text(link, value + 9))
                return false;
        }
        p += len;
        size -= len;
    }
    return true;
}

// The archive's headers in order, each member's path added; the data is
// passed over, but must lie within the file: tar's list mode seeks over it
// and does not see it cut short, the unpacking does. Ends at two empty
// headers in a row or at the file's end, as tar does; a single empty header
// is passed over.
fault walk_headers(int fd, member_list *m) {
    struct stat file;
    if (fstat(fd, &file) != 0)
        return fault::name;
    unsigned char h[BLOCK];
    malloc_ptr<char[]> long_name; // of the next member, from a GNU or pax header
    malloc_ptr<char[]> long_link; // its link's target, likewise
    size_t previous = 0;
    uint32_t order = 0;
    bool one_empty = false;
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, h, BLOCK, at);
        if (got == 0)
            return fault::none;
        if (got != static_cast<ssize_t>(BLOCK) && !read_at(fd, h, BLOCK, at))
            return fault::name;
        at += static_cast<off_t>(BLOCK);
        if (h[NAME_AT] == 0 && h[PREFIX_AT] == 0) {
            if (one_empty)
                return fault::none;
            one_empty = true;
            continue;
        }
        one_empty = false;
        uint64_t size;
        if (!magic_ok(h) || !checksum_ok(h) || !parse_number(h + SIZE_AT, SIZE_LEN, &size))
            return fault::name;
        const char type = static_cast<char>(h[TYPE_AT]);
        if (type == 'L' || type == 'K' || type == 'x') {
            if (size > LONG_TEXT_MAX)
                return fault::name;
            char *text = static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1));
            if (text == nullptr)
                return fault::memory;
            if (!read_at(fd, text, static_cast<size_t>(size), at)) {
                free(text);
                return fault::name;
            }
            if (type == 'L' || type == 'K') {
                (type == 'L' ? long_name : long_link).reset(text);
            } else {
                const bool named = read_pax_path(text, size, &long_name, &long_link);
                free(text);
                if (!named)
                    return fault::memory;
            }
            at += static_cast<off_t>(padded(size));
            continue;
        }
        if (type == 'g') { // global records
            at += static_cast<off_t>(padded(size));
            continue;
        }
        char header_name[PREFIX_LEN + 1 + NAME_LEN + 1];
        const char *name = long_name.get();
        if (name == nullptr) {
            const size_t prefix_len = strnlen(reinterpret_cast<char *>(h + PREFIX_AT), PREFIX_LEN);
            const size_t name_len = strnlen(reinterpret_cast<char *>(h + NAME_AT), NAME_LEN);
            size_t n = 0;
            if (prefix_len != 0) {
                memcpy(header_name, h + PREFIX_AT, prefix_len);
                n = prefix_len;
                header_name[n++] = '/';
            }
            memcpy(header_name + n, h + NAME_AT, name_len);
            header_name[n + name_len] = '\0';
            name = header_name;
        }
        uint8_t kind = MEMBER_OTHER;
        uint64_t data = 0;
        bool regular = false;
        const char *target = nullptr;
        char header_link[LINK_LEN + 1];
        switch (type) {
        case '0':
        case '\0':
        case '7': // a plain file; one named with a trailing slash is a folder
            if (name[0] != '\0' && name[strlen(name) - 1] == '/') {
                kind = MEMBER_FOLDER;
            } else {
                data = size;
                regular = true;
                if (size > JFFS2_PAGE)
                    m->further_pages += (size - 1) / JFFS2_PAGE;
            }
            break;
        case '1': // a hard link
            data = size;
            regular = true;
            target = long_link.get();
            if (target == nullptr) {
                const size_t n = strnlen(reinterpret_cast<char *>(h + LINK_AT), LINK_LEN);
                memcpy(header_link, h + LINK_AT, n);
                header_link[n] = '\0';
                target = header_link;
            }
            break;
        case '2':
        case '3':
        case '4':
        case '6':
            break;
        case '5':
            kind = MEMBER_FOLDER;
            break;
        default: // not a member tar makes as it is named
            return fault::name;
        }
        if (data > static_cast<uint64_t>(file.st_size - at))
            return fault::name;
        const fault f = add_member(m, name, kind, regular, order++, target, &previous);
        if (f != fault::none)
            return f;
        long_name.reset();
        long_link.reset();
        at += static_cast<off_t>(padded(data));
    }
}

} // namespace

const member_list::entry *find_member(const member_list &m, const char *path) {
    size_t low = 0, high = m.count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        const int c = strcmp(m.names + m.entries[mid].at, path);
        if (c == 0)
            return &m.entries[mid];
        if (c < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

member_list::~member_list() {
    free(names);
    free(entries);
    free(links);
}

int read_members(int fd, const char *mount_point, member_list *m) {
    // The folder itself: a member there must be a folder too.
    if (!add_entry(m, "", 0, MEMBER_FOLDER)) {
        uplog_write("can not malloc space\n");
        return -1;
    }
    switch (walk_headers(fd, m)) {
    case fault::memory:
        uplog_write("can not malloc space\n");
        return -1;
    case fault::name:
        uplog_write("can not read payload members\n");
        return -1;
    case fault::none:
        break;
    }
    qsort_r(m->entries, m->count, sizeof *m->entries, compare_entries, m->names);
    // One entry a path; a path made both as a folder and as something else
    // is one tar cannot unpack (a file "x", then "x/y").
    size_t kept = 0;
    for (size_t i = 0; i < m->count; ++i) {
        const member_list::entry &e = m->entries[i];
        if (kept != 0 && strcmp(m->names + m->entries[kept - 1].at, m->names + e.at) == 0) {
            member_list::entry &first = m->entries[kept - 1];
            if (first.kind != e.kind) {
                log_at("payload conflict at", mount_point, m->names + e.at);
                return -1;
            }
            if (e.file && (!first.file || e.order < first.order)) {
                first.file = 1;
                first.order = e.order;
            }
            continue;
        }
        m->entries[kept++] = e;
    }
    m->count = kept;
    // tar makes a hard link with link(2), relative to the folder: to a file
    // it made from an earlier member, or else to whatever lies there (a file
    // the clear removes or keeps, one elsewhere through ".." or "/").
    for (size_t i = 0; i < m->link_count; ++i) {
        const member_list::hard_link &l = m->links[i];
        const member_list::entry *target = find_member(*m, m->names + l.target_at);
        if (target == nullptr || !target->file || target->order >= l.order) {
            log_at("hard link to no earlier file of the payload at", mount_point, m->names + l.at);
            return -1;
        }
    }
    return 0;
}

int check_members_before(const member_list &m, int folder_fd, dev_t dev, bool clear,
                         const char *mount_point) {
    for (size_t i = 0; i < m.count; ++i) {
        char *name = m.names + m.entries[i].at;
        const uint8_t kind = m.entries[i].kind;
        if (name[0] == '\0')
            continue;
        struct stat st;
        if (clear && name[0] != '.') {
            // The clear removes what lies at the first component, unless
            // it is another file system mounted there.
            char *slash = strchr(name, '/');
            if (slash != nullptr)
                *slash = '\0';
            const bool stays =
                fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev != dev;
            if (slash != nullptr)
                *slash = '/';
            if (!stays)
                continue;
        }
        if (fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            log_at("payload conflict at", mount_point, name);
            return -1;
        }
        // tar replaces a link at a member that is not a folder; it goes
        // through one on the way to a member, and into one at a folder.
        if (S_ISLNK(st.st_mode) && kind == MEMBER_FOLDER) {
            log_at("link in the way at", mount_point, name);
            return -1;
        }
        if (!S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode) != (kind == MEMBER_FOLDER)) {
            log_at("payload conflict at", mount_point, name);
            return -1;
        }
    }
    return 0;
}

namespace {

// What lies at the member's path, reached from the folder one component
// at a time without following a link: 0 with st filled in, -1 when some
// component is missing or no folder.
int stat_in_place(int folder_fd, const char *name, struct stat *st) {
    int dir = folder_fd;
    for (const char *p = name;;) {
        const char *slash = strchr(p, '/');
        const size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
        char part[NAME_MAX + 1];
        int result = -1;
        if (n < sizeof part) {
            memcpy(part, p, n);
            part[n] = '\0';
            result = slash != nullptr
                         ? openat(dir, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : fstatat(dir, part, st, AT_SYMLINK_NOFOLLOW);
        }
        if (dir != folder_fd)
            close(dir);
        if (slash == nullptr || result < 0)
            return result < 0 ? -1 : 0;
        dir = result;
        p = slash + 1;
    }
}

} // namespace

int check_members_after(const member_list &m, int folder_fd, const char *mount_point) {
    for (size_t i = 0; i < m.count; ++i) {
        const char *name = m.names + m.entries[i].at;
        if (name[0] == '\0')
            continue;
        const bool folder = m.entries[i].kind == MEMBER_FOLDER;
        struct stat st;
        const bool there = stat_in_place(folder_fd, name, &st) == 0;
        if (there && folder && S_ISLNK(st.st_mode)) {
            uplog_write("link in the way at '%s/%s' after unpack\n", log_name{mount_point}.text,
                        log_name{name}.text);
            return -1;
        }
        if (!there || S_ISDIR(st.st_mode) != folder) {
            uplog_write("payload member missing at '%s/%s' after unpack\n",
                        log_name{mount_point}.text, log_name{name}.text);
            return -1;
        }
    }
    return 0;
}
