// The stored security floor on the flash: where it lives, its record, the
// order of its writes and what a reader trusts.
//
// Where. Not in "scrub": the device's update mode owns that partition
// beyond the cookie. It clears the cookie by erasing "scrub" (as the lab's
// model of it does), so a floor kept there would be gone after every
// hand-over, and the upgrader promises it to touch no block there but the
// cookie's. "fota" is the upgrader's own: the NV backup writes its stream
// from the partition's start, and the update mode leaves it alone, since
// "restore" reads the stream after it. The floor takes the last
// STORED_FLOOR_AREA_BLOCKS erase blocks of "fota" (512 KiB of the lab's 4
// MiB), and the backup refuses a stream that would reach into them (a
// stream of the whole item table is under 400 KiB: three blocks). The
// stream's writer goes forward from the start and never erases behind its
// last block, its reader stops at the stream's end, so neither reaches the
// area while fewer than about 24 of the 28 blocks in front of it are bad;
// the floor's writes stay inside the area and never come near the stream.
// The cookie's writes, wherever bad blocks move the cookie, stay in
// "scrub": no partition of the cookie's is the floor's.
//
// Copies. Two, each in an erase block of its own: the last two blocks of
// the area, counted from the partition's end, that the kernel does not
// report bad. A block that goes bad moves its copy to the next block down
// the area, which the next raise writes; its data never move to another
// block on their own (the partition writer's passing over to the next block
// would land on the other copy), and the floor marks no block bad: a block
// that fails every attempt is left, and the raise fails.
//
// Record, in the first page of its block (little-endian words; the rest of
// the page zero): "UPFL", the layout (1), the sequence number, the floor,
// the image checksum (image/image.h) of the 16 bytes before it. The rest of
// the block stays erased.
//
// A raise writes the same record (the next sequence number, the new floor)
// into both copies, one after the other, each erased, written and read back
// with its ECC: first the copy that holds no whole record or the older one
// (the lower block when they are equal), then the other. A power cut at any
// point leaves one whole copy holding the old or the new record, so the
// floor read afterwards is the old one or the new one. A raise at or below
// the floor writes nothing when both copies hold the record; when one of
// them does not (a cut between the copies, a block gone bad) it writes that
// one again from the other, so the next lost copy costs nothing either.
// Only whole records count: a copy failing its read, its ECC, the magic,
// the layout or the checksum is not trusted.
//
// Reading: the floor of the newest whole copy (the higher sequence number;
// the higher floor when they are equal). With no whole copy: 0 when one of
// the two copies is blank (a device that never recorded one, or whose first
// record was cut in its first copy, the second never written yet), -1 when
// neither is (both copies damaged: every image is refused until the area is
// erased by hand). The price of taking a blank copy for no record: a copy
// lost to a bad block (its place taken by a blank one) and then the other
// damaged before the next raise rewrote the first reads as no floor; the
// built-in floor still holds then. A device without "fota" keeps no floor: read gives 0 and
// a raise writes nothing. Nor does a "fota" of fewer than twice the area's
// blocks, whose stream may fill it: read gives 0, a raise above 0 fails.
#include "image/stored_floor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/owners.h"
#include "flash/mtdutils.h"
#include "image/image.h"
#include "process/uplog.h"

namespace {

constexpr unsigned char RECORD_MAGIC[4] = {'U', 'P', 'F', 'L'};
constexpr uint32_t RECORD_LAYOUT = 1;
constexpr size_t RECORD_SIZE = 20;

struct floor_record {
    uint32_t sequence;
    uint32_t floor;
};

enum class copy_state { whole, blank, untrusted };

struct floor_copy {
    uint32_t offset;
    copy_state state;
    floor_record record; // when whole
};

// The floor's area as the flash shows it now: the partition (null: none),
// whether it is large enough to keep a floor, its page size and the copies
// found, the one nearest the end first.
struct floor_area {
    const mtd_partition *partition;
    bool kept;
    uint32_t page_size;
    floor_copy copies[2];
    int count;
};

// The page a copy is written with (page_size bytes).
void encode_page(const floor_record &record, char *page, uint32_t page_size) {
    unsigned char *out = reinterpret_cast<unsigned char *>(page);
    memset(out, 0, page_size);
    memcpy(out, RECORD_MAGIC, sizeof RECORD_MAGIC);
    store_le32(RECORD_LAYOUT, out + 4);
    store_le32(record.sequence, out + 8);
    store_le32(record.floor, out + 12);
    store_le32(crc32(0, out, 16), out + 16);
}

copy_state decode_page(const char *page, uint32_t page_size, floor_record *record) {
    const unsigned char *in = reinterpret_cast<const unsigned char *>(page);
    bool blank = true;
    for (uint32_t i = 0; blank && i < page_size; ++i)
        blank = in[i] == 0xFF;
    if (blank)
        return copy_state::blank;
    if (memcmp(in, RECORD_MAGIC, sizeof RECORD_MAGIC) != 0 || load_le32(in + 4) != RECORD_LAYOUT ||
        load_le32(in + 16) != crc32(0, in, 16))
        return copy_state::untrusted;
    *record = floor_record{load_le32(in + 8), load_le32(in + 12)};
    return copy_state::whole;
}

void log_unreadable(const char *what) {
    uplog_write("stored floor cannot be read: %s (%s)\n", what, strerror(errno));
}

// Reads one copy's page into page and classifies it (a failed read or ECC:
// not trusted). 0; 1 when the kernel reports its block bad; -1 (logged).
int read_copy(const floor_area &area, floor_copy *copy, char *page) {
    const int got = mtd_read_block_at(area.partition, copy->offset, page, area.page_size);
    if (got < 0) {
        log_unreadable("'fota' cannot be read");
        return -1;
    }
    if (got == 1)
        return 1;
    copy->state =
        got == 0 ? decode_page(page, area.page_size, &copy->record) : copy_state::untrusted;
    return 0;
}

// Finds the partition and reads both copies. 0, or -1 (logged).
int scan_area(floor_area *area, malloc_ptr<char[]> *page_out) {
    *area = floor_area{nullptr, false, 0, {}, 0};
    if (mtd_scan_partitions() < 0) {
        log_unreadable("the partitions cannot be listed");
        return -1;
    }
    const mtd_partition *partition = mtd_find_partition_by_name(STORED_FLOOR_PARTITION);
    if (partition == nullptr)
        return 0;
    uint32_t page_size = 0;
    if (mtd_partition_info(partition, nullptr, nullptr, &page_size) != 0) {
        log_unreadable("no geometry of 'fota'");
        return -1;
    }
    const uint32_t erase_size = partition->erase_size;
    const uint32_t blocks = erase_size == 0 ? 0 : partition->size / erase_size;
    area->partition = partition;
    // Too small for the area: no floor is kept, the stream may fill it all.
    if (stored_floor_area_start(partition->size, erase_size) == partition->size ||
        page_size < RECORD_SIZE || page_size > erase_size)
        return 0;
    area->kept = true;
    char *page = static_cast<char *>(malloc(page_size));
    if (page == nullptr) {
        uplog_write("can not malloc space\n");
        return -1;
    }
    page_out->reset(page);
    area->page_size = page_size;
    for (uint32_t b = blocks; b > blocks - STORED_FLOOR_AREA_BLOCKS && area->count < 2; --b) {
        floor_copy &copy = area->copies[area->count];
        copy.offset = (b - 1) * erase_size;
        const int got = read_copy(*area, &copy, page);
        if (got < 0)
            return -1;
        if (got == 0)
            ++area->count;
    }
    return 0;
}

bool newer(const floor_record &a, const floor_record &b) {
    return a.sequence != b.sequence ? a.sequence > b.sequence : a.floor > b.floor;
}

// The newest whole copy, or null.
const floor_copy *newest_copy(const floor_area &area) {
    const floor_copy *best = nullptr;
    for (int i = 0; i < area.count; ++i) {
        const floor_copy &c = area.copies[i];
        if (c.state == copy_state::whole && (best == nullptr || newer(c.record, best->record)))
            best = &c;
    }
    return best;
}

// The floor the area holds. 0, or -1 (logged) when no copy can be trusted.
int area_floor(const floor_area &area, uint32_t *floor) {
    *floor = 0;
    if (!area.kept)
        return 0;
    const floor_copy *best = newest_copy(area);
    bool blank = false;
    for (int i = 0; i < area.count; ++i) {
        const floor_copy &c = area.copies[i];
        blank = blank || c.state == copy_state::blank;
        if (c.state == copy_state::untrusted && best != nullptr)
            uplog_write("stored floor copy at 0x%08x of 'fota' cannot be trusted\n", c.offset);
    }
    if (best != nullptr) {
        *floor = best->record.floor;
        return 0;
    }
    if (blank)
        return 0;
    uplog_write("stored floor cannot be trusted: no whole copy in 'fota', every image refused\n");
    return -1;
}

bool holds(const floor_copy &copy, const floor_record &record) {
    return copy.state == copy_state::whole && copy.record.sequence == record.sequence &&
           copy.record.floor == record.floor;
}

// Writes record into the copy and reads it back with its ECC. 0, or -1
// (logged).
int write_copy(const floor_area &area, floor_copy *copy, const floor_record &record, char *page) {
    encode_page(record, page, area.page_size);
    if (mtd_write_block_at(area.partition, copy->offset, page, area.page_size) == 0 &&
        read_copy(area, copy, page) == 0 && holds(*copy, record))
        return 0;
    uplog_write("stored floor cannot be written at 0x%08x of 'fota'\n", copy->offset);
    return -1;
}

// The copy the record goes into first: one that does not hold a whole
// record, else the older one, else the lower block.
int first_to_write(const floor_area &area) {
    const floor_copy &a = area.copies[0];
    const floor_copy &b = area.copies[1];
    if (a.state != copy_state::whole)
        return 0;
    if (b.state != copy_state::whole)
        return 1;
    return newer(b.record, a.record) ? 0 : 1;
}

} // namespace

int read_stored_floor(uint32_t *floor) {
    *floor = 0;
    floor_area area;
    malloc_ptr<char[]> page;
    if (scan_area(&area, &page) != 0)
        return -1;
    return area_floor(area, floor);
}

int raise_stored_floor(uint32_t version) {
    floor_area area;
    malloc_ptr<char[]> page;
    if (scan_area(&area, &page) != 0)
        return -1;
    uint32_t floor = 0;
    if (area_floor(area, &floor) != 0) {
        uplog_write("stored floor not raised to %u\n", version);
        return -1;
    }
    if (area.partition == nullptr)
        return 0;
    if (!area.kept) {
        if (version == 0)
            return 0;
        uplog_write("stored floor has no room in 'fota'\n");
        uplog_write("stored floor not raised to %u\n", version);
        return -1;
    }
    const floor_copy *best = newest_copy(area);
    floor_record record{};
    if (version > floor)
        record = floor_record{best != nullptr ? best->record.sequence + 1 : 1, version};
    else if (best != nullptr)
        record = best->record;
    else
        return 0; // nothing recorded, nothing to record
    if (area.count == 2 && holds(area.copies[0], record) && holds(area.copies[1], record))
        return 0;
    if (area.count < 2) {
        // A copy lost with no block left for it: kept as it is.
        if (version <= floor)
            return 0;
        uplog_write("stored floor has no room in 'fota'\n");
        uplog_write("stored floor not raised to %u\n", version);
        return -1;
    }
    const int first = first_to_write(area);
    for (int step = 0; step < 2; ++step) {
        floor_copy &copy = area.copies[step == 0 ? first : 1 - first];
        if (holds(copy, record))
            continue;
        if (write_copy(area, &copy, record, page.get()) != 0) {
            // After the first copy took it, the new floor holds (in one copy).
            if (version > floor && step == 0) {
                uplog_write("stored floor not raised to %u\n", version);
                return -1;
            }
            if (version > floor) {
                uplog_write("stored floor raised from %u to %u in one copy only\n", floor, version);
                return 0;
            }
            return -1;
        }
        if (version <= floor)
            uplog_write("stored floor %u restored at 0x%08x of 'fota'\n", record.floor,
                        copy.offset);
    }
    if (version > floor)
        uplog_write("stored floor raised from %u to %u\n", floor, version);
    return 0;
}
