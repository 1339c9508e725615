// The "uncompress" command: the stored firmware image verified, then every
// payload its partition table flags as a gzip-compressed tar archive tested
// and unpacked into the mounted file system of the partition it names, once
// its mount point is found to be the root of that partition's own file system.
#pragma once

// 0 when the whole table was walked with every flagged entry unpacked (or
// passed over for lack of a mount point); -1 at the first failure.
int upgrader_uncompress();
