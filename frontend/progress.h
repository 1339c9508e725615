// Progress reporting: NV item files under "/tmp/nv/" and the notifier.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the item file "/tmp/nv/<name>" with value and its zero byte, mode
// 0644. 0 written; 1 bad name; 2 null name; 3 refused: the folder or the
// item is not a plain folder or file of root's (a link, a FIFO, another
// user's); 4 bad value; 5 no item directory. The process's umask is left as
// it is.
int nvmram_writenv(const char *name, const char *value, size_t len);

// Stores the percentage in the progress item, then runs the notifier.
void publish_progress(int32_t percent);
