// The "uncompress" command: the stored firmware image verified, then every
// payload its partition table flags as a gzip-compressed tar archive unpacked
// into the mounted file system of the partition it names.
#pragma once

// 0 when the whole table was walked with every flagged entry unpacked (or
// passed over for lack of a mount point); -1 at the first failure.
int upgrader_uncompress();
