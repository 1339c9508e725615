// Device tables (the makedevs / genext2fs format): owners, modes and nodes of a packed tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One line of a device table (the makedevs / genext2fs format): NAME TYPE MODE UID GID MAJOR
// MINOR START INCREMENT COUNT, TYPE one of f (a file of the tree), d (a folder, added when
// missing), c and b (character and block devices), p (a FIFO); MODE in octal; '-' for 0 in the
// last five fields. With a COUNT above 1 a device line names COUNT nodes NAME<START>,
// NAME<START + 1>, ..., their minor numbers MINOR, MINOR + INCREMENT, ...
struct devtable_line {
    std::string where; // "FILE: line N", for messages
    std::string name;  // the path below the tree's root, without the leading '/'
    char type;
    uint32_t mode, uid, gid, major, minor, start, increment, count;
};

// The lines of the device table in PATH; blank lines and lines starting with '#' are left
// out. False, with a message naming the line, for a line that is not one.
bool read_devtable(const std::string &path, std::vector<devtable_line> *lines);
