// The table of mounted file systems, filled from the whole of "/proc/mounts".
#include "volumes/mounts.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/owners.h"
#include "base/small_file.h"

namespace {

// Entries allocated by the first scan; a longer table grows the array.
constexpr int32_t MOUNT_SLOTS = 32;
// The first buffer for the text; a longer text grows it.
constexpr size_t PROC_MOUNTS_BUFFER = 4096;

// The process-wide table, packed in the order of the lines.
struct mounts_state {
    mounted_volume *volumes;
    int32_t slot_count;
    int32_t volume_count;
};

mounts_state g_mounts_state = {nullptr, 0, 0};

void clear_volume(mounted_volume &v) {
    free(v.device);
    free(v.mount_point);
    free(v.filesystem);
    free(v.flags);
    v.device = nullptr;
    v.mount_point = nullptr;
    v.filesystem = nullptr;
    v.flags = nullptr;
}

// The whole file, read to its end and terminated, into *text (malloc'd,
// grown as it fills). The count, or -1 with errno set (ENOMEM when the text
// does not fit into memory).
ssize_t read_whole(const char *path, malloc_ptr<char[]> *text) {
    fd_guard file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return -1;
    size_t size = PROC_MOUNTS_BUFFER, got = 0;
    for (;;) {
        char *grown = static_cast<char *>(realloc(text->get(), size));
        if (grown == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        text->release();
        text->reset(grown);
        const ssize_t n = read_small_file(file.fd, grown + got, size - 1 - got);
        if (n < 0)
            return -1;
        got += static_cast<size_t>(n);
        if (got + 1 < size)
            break;
        size *= 2;
    }
    (*text)[got] = '\0';
    return static_cast<ssize_t>(got);
}

// What "%Ns" of scanf takes: blanks and line ends skipped, then the text up
// to the next blank or line end, at most width characters (0: no limit);
// the rest of a longer field is the next one. False at the text's end.
bool take_field(const char **at, size_t width, const char **field, size_t *length) {
    const char *p = *at;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0')
        return false;
    const char *start = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)) &&
           (width == 0 || static_cast<size_t>(p - start) < width))
        ++p;
    *field = start;
    *length = static_cast<size_t>(p - start);
    *at = p;
    return true;
}

// The kernel writes a blank, a tab, a line end and a backslash in a device
// or a path as "\040", "\011", "\012" and "\134"; any other backslash
// is itself.
char escaped(const char *p, const char *end) {
    static const struct {
        const char *code;
        char c;
    } ESCAPES[] = {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
    if (end - p < 4)
        return '\0';
    for (const auto &e : ESCAPES)
        if (memcmp(p, e.code, 4) == 0)
            return e.c;
    return '\0';
}

// An owned copy of the field, its escapes decoded when asked; null when it
// cannot be allocated.
char *copy_field(const char *field, size_t length, bool decode) {
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    const char *end = field + length;
    char *out = copy;
    for (const char *p = field; p < end;) {
        const char c = decode ? escaped(p, end) : '\0';
        if (c != '\0') {
            *out++ = c;
            p += 4;
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
    return copy;
}

// The fields of one line into the entry: device, mount point, file system
// and options, as "%63s %s %63s %127s" would find them (a mount point of any
// length). The number of fields found, -1 when the text ends before the
// first; 0 when a copy could not be allocated (the entry left empty).
int parse_line(const char *line, mounted_volume *entry) {
    static const size_t WIDTHS[4] = {63, 0, 63, 127};
    const char *field[4];
    size_t length[4];
    const char *at = line;
    int found = 0;
    while (found < 4 && take_field(&at, WIDTHS[found], &field[found], &length[found]))
        ++found;
    if (found < 4)
        return found == 0 ? -1 : found;
    entry->device = copy_field(field[0], length[0], true);
    entry->mount_point = copy_field(field[1], length[1], true);
    entry->filesystem = copy_field(field[2], length[2], false);
    entry->flags = copy_field(field[3], length[3], false);
    if (entry->device == nullptr || entry->mount_point == nullptr || entry->filesystem == nullptr ||
        entry->flags == nullptr) {
        clear_volume(*entry);
        return 0;
    }
    return 4;
}

// Room for one more entry: the array doubled when it is full.
bool make_room(mounts_state &state) {
    if (state.volume_count < state.slot_count)
        return true;
    const int32_t slots = state.slot_count * 2;
    void *grown = realloc(state.volumes, static_cast<size_t>(slots) * sizeof(mounted_volume));
    if (grown == nullptr)
        return false;
    state.volumes = static_cast<mounted_volume *>(grown);
    memset(state.volumes + state.slot_count, 0,
           static_cast<size_t>(slots - state.slot_count) * sizeof(mounted_volume));
    state.slot_count = slots;
    return true;
}

// Empties the entries of the last scan.
void empty_table(mounts_state &state) {
    for (int32_t i = 0; i < state.volume_count; ++i)
        clear_volume(state.volumes[i]);
    state.volume_count = 0;
}

// The table allocated (by the first scan) and emptied. 0, or -1 with errno
// ENOMEM.
int prepare_table(mounts_state &state) {
    if (state.volumes == nullptr) {
        void *entries = calloc(MOUNT_SLOTS, sizeof(mounted_volume));
        if (entries == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        state.volumes = static_cast<mounted_volume *>(entries);
        state.slot_count = MOUNT_SLOTS;
    }
    empty_table(state);
    return 0;
}

void print_unparsed(int matches, const char *line) {
    printf("matches was %d on <<%.40s>>\n", matches, line);
}

} // namespace

int scan_mounted_volumes() {
    if (prepare_table(g_mounts_state) != 0)
        return -1;
    malloc_ptr<char[]> text;
    ssize_t got = read_whole("/proc/mounts", &text);
    if (got < 0)
        return -1;
    return parse_mounted_volumes(text.get(), static_cast<size_t>(got), print_unparsed);
}

int parse_mounted_volumes(const char *text, size_t length,
                          void (*unparsed)(int matches, const char *line)) {
    mounts_state &state = g_mounts_state;
    if (prepare_table(state) != 0)
        return -1;

    // A volume left out for want of memory could be the one a caller looks
    // for: the whole scan fails instead, and the table stays empty.
    const char *line = text;
    size_t left = length;
    while (left > 0) {
        if (!make_room(state)) {
            empty_table(state);
            errno = ENOMEM;
            return -1;
        }
        mounted_volume *entry = &state.volumes[state.volume_count];
        int matches = parse_line(line, entry);
        if (matches == 4) {
            ++state.volume_count;
        } else if (matches == 0) {
            empty_table(state);
            errno = ENOMEM;
            return -1;
        } else if (unparsed != nullptr) {
            unparsed(matches, line);
        }
        const char *newline = static_cast<const char *>(memchr(line, '\n', left));
        if (newline == nullptr)
            break;
        left -= static_cast<size_t>(newline + 1 - line);
        line = newline + 1;
    }
    return 0;
}

namespace {

mounted_volume *find_volume(const char *text, char *mounted_volume::*field) {
    mounts_state &state = g_mounts_state;
    if (state.volumes == nullptr || text == nullptr)
        return nullptr;
    for (int32_t i = 0; i < state.volume_count; ++i) {
        mounted_volume &v = state.volumes[i];
        if (v.*field != nullptr && strcmp(v.*field, text) == 0)
            return &v;
    }
    return nullptr;
}

} // namespace

mounted_volume *find_mounted_volume_by_device(const char *device) {
    return find_volume(device, &mounted_volume::device);
}

mounted_volume *find_mounted_volume_by_mount_point(const char *mount_point) {
    return find_volume(mount_point, &mounted_volume::mount_point);
}

int unmount_mounted_volume(mounted_volume *volume) {
    int ret = umount(volume->mount_point);
    if (ret != 0)
        return ret;
    clear_volume(*volume);
    return 0;
}

int remount_read_only(const mounted_volume *volume) {
    return mount(volume->device, volume->mount_point, volume->filesystem,
                 MS_RDONLY | MS_NODEV | MS_REMOUNT | MS_NOATIME | MS_NODIRATIME, nullptr);
}
