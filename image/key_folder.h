// The files of the signature policy, reached without a check/use race: from "/" one folder at a
// time, each entry opened relative to the descriptor of the folder that holds it and never
// through a link, and judged by fstat on the opened descriptor. The rule is sshd's StrictModes:
// "/", "/etc", "/etc/upgrader", its "keys" and every file the policy reads must be root's and
// writable by no one else (no group or other write bit), and none of them may be a link. A
// breach is logged naming the path, and the policy cannot be kept.
#pragma once

#include <cstddef>
#include <unistd.h>

#include "base/owners.h"

constexpr const char *POLICY_FOLDER = "/etc/upgrader";

// "/etc/upgrader" and its "keys", each -1 when it is not there.
struct policy_folders {
    fd_guard policy;
    fd_guard keys;
};

// Opens and checks the folders. 0 with out->keys -1: no key folder (nothing to check); 0 with
// both open; -1, logged, when one is there but not trusted or cannot be read.
int open_policy_folders(policy_folders *out);

// The product name file, opened and checked: 0 with *out open, 0 with *out -1 when there is no
// such file, -1 logged.
int open_compatible_file(const policy_folders &folders, fd_guard *out);
// The built-in floor file, the same way.
int open_floor_file(const policy_folders &folders, fd_guard *out);

// Each "*.pem" entry of the key folder (names starting with "." left out), in the folder's order,
// opened and checked: visit is given the open file and its path as messages show it
// (the name escaped) and returns 0 to go on.
// 0 when at least one entry was there and every visit returned 0; -1, logged, when the folder
// holds no such entry, one is not trusted, the folder cannot be read, or a visit returned -1.
int visit_key_files(const policy_folders &folders,
                    int (*visit)(int file, const char *path, void *context), void *context);
