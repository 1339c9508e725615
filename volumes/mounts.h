// The table of mounted file systems, as "/proc/mounts" lists them.
// Results: 0 or a pointer on success, -1 (errno set) or null on failure.
#pragma once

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

#include <cstddef>

// The most of "/proc/mounts" the table takes in: one read of this many bytes.
constexpr size_t MOUNTS_PROC_READ_MAX = 2047;

// Empties the table and refills it from "/proc/mounts". Returns 0, or -1.
// A line without its four fields is told on standard output.
int scan_mounted_volumes();

// Empties the table and refills it from a "/proc/mounts" text of length
// bytes (as one read gives it, so at most MOUNTS_PROC_READ_MAX), text[length]
// being '\0'. A line without its four fields goes to unparsed when it is not
// null (matches: the fields found, -1 for none). Returns 0, or -1. The host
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
