// The NV backup: the items of nvids saved as a record stream into "fota".
#pragma once

// 0 when the whole table was walked and its stream written, end tag and
// trailer included, or when a whole stream already in "fota" was kept
// rather than replaced by a lesser one; -1 otherwise.
int backup_nvinfo();

// backup_nvinfo, telling whether "fota" holds a whole stream afterwards:
// the one written, with every request answered and one item at least, or a
// whole one kept.
int backup_nvinfo_whole(bool *whole);

// The "backup" command: always 0.
int upgrader_backup();
