/*
 * Turns a writer's record of bad blocks into upgrade log lines, marked blocks first.
 */
#include "frontend/write_events.h"

#include "frontend/uplog.h"

void log_write_events(const mtd_write_events &events, const mtd_partition *partition) {
    // The second bound limits the index whatever marked holds.
    for (uint32_t i = 0; i < events.marked && i < MTD_MARK_BOUND; ++i)
        uplog_write("marked bad block at 0x%08lx of '%s'\n",
                    static_cast<unsigned long>(events.marked_at[i]), partition->name);
    // Negative means no such block; offset 0 is still reported.
    if (events.unmarked_at >= 0)
        uplog_write("block at 0x%08lx of '%s' not marked bad: this write marked %u already\n",
                    static_cast<unsigned long>(events.unmarked_at), partition->name, events.marked);
}
