// The table of mounted file systems, as "/proc/mounts" lists them.
// Results: 0 or a pointer on success, -1 (errno set) or null on failure.
#pragma once

#include <cstddef>

// One line of "/proc/mounts"; every field is an owned copy. The device and
// the mount point are the names themselves (the kernel's escapes of a
// blank, a tab, a line end and a backslash decoded), the mount point of any
// length.
struct mounted_volume {
    char *device;
    char *mount_point;
    char *filesystem;
    char *flags;
};

// Empties the table and refills it from the whole of "/proc/mounts", every
// line of it. Returns 0, or -1 with errno set: ENOMEM when the text, an
// entry or a copy of a field cannot be allocated (the table is then left
// empty rather than without that volume).
int scan_mounted_volumes();

// Empties the table and refills it from a "/proc/mounts" text of length
// bytes, text[length] being '\0', as scan_mounted_volumes does; a line
// without its four fields goes to unparsed when it is not null (matches: the
// fields found, -1 for none). Returns 0, or -1 with errno ENOMEM. The host
// tool checks images against a device's text with it.
int parse_mounted_volumes(const char *text, size_t length,
                          void (*unparsed)(int matches, const char *line));

// The first entry whose device (or mount point) equals the argument, or null.
mounted_volume *find_mounted_volume_by_device(const char *device);
mounted_volume *find_mounted_volume_by_mount_point(const char *mount_point);

// Unmounts the volume and, on success, empties its entry. 0, or umount's -1.
int unmount_mounted_volume(mounted_volume *volume);

// Remounts the volume in place read-only. mount's result.
int remount_read_only(const mounted_volume *volume);
