// The table of mounted file systems, filled from one read of "/proc/mounts".
#include "volumes/mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr int32_t MOUNT_SLOTS = 32;
constexpr size_t PROC_MOUNTS_BUFFER = 2048;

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

// Reads the whole of what one read() gives, at most size - 1 bytes, and
// terminates it. The count, or -1 with errno set.
ssize_t read_once(const char *path, char *text, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, text, size - 1);
    int saved = errno;
    close(fd);
    errno = saved;
    if (got < 0)
        return -1;
    text[got] = '\0';
    return got;
}

} // namespace

int scan_mounted_volumes() {
    mounts_state &state = g_mounts_state;
    if (state.volumes == nullptr) {
        void *entries = calloc(MOUNT_SLOTS, sizeof(mounted_volume));
        if (entries == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        state.volumes = static_cast<mounted_volume *>(entries);
        state.slot_count = MOUNT_SLOTS;
    } else {
        for (int32_t i = 0; i < state.volume_count; ++i)
            clear_volume(state.volumes[i]);
    }
    state.volume_count = 0;

    char text[PROC_MOUNTS_BUFFER];
    ssize_t got = read_once("/proc/mounts", text, sizeof text);
    if (got < 0)
        return -1;

    const char *line = text;
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
        char device[64], mount_point[64], filesystem[64], flags[128];
        int matches = sscanf(line, "%63s %63s %63s %127s", device, mount_point, filesystem, flags);
        if (matches == 4) {
            // Lines past the last entry are left out: the table never grows.
            if (state.volume_count < state.slot_count) {
                mounted_volume &v = state.volumes[state.volume_count++];
                v.device = strdup(device);
                v.mount_point = strdup(mount_point);
                v.filesystem = strdup(filesystem);
                v.flags = strdup(flags);
            }
        } else {
            printf("matches was %d on <<%.40s>>\n", matches, line);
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
