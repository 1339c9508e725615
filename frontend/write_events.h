// The upgrade log's lines for what a partition writer did that outlasts it.
#pragma once

#include "flash/mtdutils.h"

// One line per block the writer marked bad, and one for a block it did not
// mark past its bound, naming the partition.
void log_write_events(const mtd_write_events &events, const mtd_partition *partition);
