/*
 * Runs the stored floor's reader and raiser against a flash double and checks the status, the log
 * and the exact bytes left in the blocks. Record pages are built here byte by byte and programmed
 * straight into the double, so that the code under test is held to a layout it did not produce
 * itself. The fixture lays out a machine whose last four "fota" blocks are erased, and keeps what
 * surrounds them for comparison. The table tests call SetUp again for each row, since a row needs
 * a fresh flash and an empty log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "cookie/cookie.h"
#include "image/image.h"
#include "image/stored_floor.h"
#include "kdouble/kdouble.h"

namespace {

constexpr int FOTA = 1;
constexpr int SCRUB = 2;
constexpr uint32_t BLOCK = 0x4000;
// A block holds eight pages (0x4000 / 0x800). A record takes the first one, so writing a copy
// costs one page write and one erase of its block.
constexpr uint32_t PAGE = 0x800;
constexpr uint32_t BLOCKS = 8;
// The area is the last four blocks; the copies the last two good ones.
constexpr uint32_t A = 7;
// Times BLOCK these are the offsets in the expected log lines: A is 0x1c000, B is 0x18000. C, at
// 0x14000, comes into use when A or B is bad.
constexpr uint32_t B = 6;
constexpr uint32_t C = 5;

using bytes = std::vector<uint8_t>;

// Stores v with its lowest byte first, whatever the host's byte order: 0x4005 becomes 05 40 00 00.
// The caller sees to it that four bytes fit at that offset.
void put(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first page of a copy as the record's layout says it.
bytes record_page(uint32_t sequence, uint32_t floor, uint32_t layout = 1) {
    // The rest of the page stays 0, not 0xFF. The raise tests compare whole blocks, so the code
    // under test has to pad its page the same way.
    bytes page(PAGE, 0);
    memcpy(page.data(), "UPFL", 4);
    put(page, 4, layout);
    put(page, 8, sequence);
    put(page, 12, floor);
    // The checksum covers the 16 bytes in front of it, so it must be put last; a field changed
    // afterwards makes the record a damaged one.
    put(page, 16, crc32(0, page.data(), 16));
    return page;
}

// A record whose checksum does not match: a copy torn or damaged.
bytes torn_page(uint32_t sequence, uint32_t floor) {
    bytes page = record_page(sequence, floor);
    // Byte 13 is the second byte of the floor and lies under the checksum. A floor of 5 now reads
    // 0x4005, or 16389, so a reader that skipped the checksum would show a value no row expects.
    page[13] ^= 0x40;
    return page;
}

class StoredFloor : public kd::machine {
  protected:
    void SetUp() override {
        // The base goes first: what follows adds to the machine it sets up. Blocks 4 to 7 of
        // "fota" are left unprogrammed, which is the never recorded state.
        kd::machine::SetUp();
        kd::provide_dir("/2ndfile/");
        kd::add_mtd(0, "firmware");
        kd::add_mtd(FOTA, "fota", kd::geometry{BLOCKS * BLOCK, BLOCK, PAGE});
        kd::add_mtd(SCRUB, "scrub", kd::geometry{4 * BLOCK, BLOCK, PAGE});
        // A stream in front of the area and an old page in every block of
        // "scrub": neither may change.
        for (uint32_t b = 0; b < 4; ++b)
            kd::program(FOTA, b * BLOCK, bytes(BLOCK, static_cast<uint8_t>(0x10 + b)).data(),
                        BLOCK);
        for (uint32_t b = 0; b < 4; ++b)
            kd::program(SCRUB, b * BLOCK, bytes(PAGE, 0x5A).data(), PAGE);
        // Taken after the programming above, as the reference for expect_untouched_around. A test
        // that changes "scrub" on purpose can't use that check afterwards.
        stream_before = region(FOTA, 0, 4);
        scrub_before = region(SCRUB, 0, 4);
    }

    static void put_copy(uint32_t block, const bytes &page) {
        // Programs the page alone, without an erase, so the block must still be erased. It does
        // not count in kd::write_calls: tests that lay copies out this way still expect 0 calls
        // there.
        kd::program(FOTA, block * BLOCK, page.data(), page.size());
    }

    static bytes region(int index, uint32_t first, uint32_t count) {
        const auto &f = kd::flash(index);
        // Copies whole blocks, so the result stays as it was when the flash changes later. first +
        // count must not pass the partition's end; nothing checks it here.
        return bytes(f.begin() + first * BLOCK, f.begin() + (first + count) * BLOCK);
    }

    // The copy's block: its record page, the rest erased.
    static bytes copy_block(const bytes &page) {
        // 0xFF is the erased state. Comparing a whole block with this also shows that nothing was
        // written behind the first page.
        bytes b(BLOCK, 0xFF);
        std::copy(page.begin(), page.end(), b.begin());
        return b;
    }

    static uint32_t erases(uint32_t block) { return kd::erase_count(FOTA, block); }

    void expect_untouched_around() const {
        EXPECT_EQ(region(FOTA, 0, 4), stream_before) << "the stream's blocks";
        EXPECT_EQ(region(SCRUB, 0, 4), scrub_before) << "\"scrub\"";
        // The last three checks see what comparing bytes can't: a page programmed against the
        // flash's rules, a block the code marked bad, and a descriptor left open.
        EXPECT_EQ(kd::program_violations(FOTA), 0u);
        EXPECT_EQ(kd::mark_calls(FOTA), 0u);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }

    static uint32_t floor_now(int *status = nullptr) {
        // A value no test stores, so that a reader that returns without setting the floor is
        // noticed, also when it fails.
        uint32_t floor = 12345;
        const int s = read_stored_floor(&floor);
        if (status != nullptr)
            *status = s;
        return floor;
    }

    bytes stream_before, scrub_before;
};

// What a reader takes from the copies as they lie on the flash.
struct read_case {
    const char *name;
    std::function<void()> flash;
    int status;
    // Expected as 0 when the status is -1 too: the reader has to set the floor even when it
    // refuses.
    uint32_t floor;
    // May point into a string of the test, which therefore has to outlive the table.
    const char *log; // the whole log
};

TEST_F(StoredFloor, ReadTakesTheNewestWholeCopyAndFailsClosedWithoutOne) {
    const std::string untrusted_a = "stored floor copy at 0x0001c000 of 'fota' cannot be trusted\n";
    const std::string untrusted_b = "stored floor copy at 0x00018000 of 'fota' cannot be trusted\n";
    const char *refused =
        "stored floor cannot be trusted: no whole copy in 'fota', every image refused\n";
    const std::vector<read_case> cases = {
        {"blank: never recorded", [] {}, 0, 0, ""},
        {"both copies equal",
         [] {
             put_copy(A, record_page(3, 5));
             put_copy(B, record_page(3, 5));
         },
         0, 5, ""},
        {"cut after the first copy: the newer taken, in either block",
         [] {
             // The raise writes one copy after the other, so a cut between them leaves sequence 4
             // beside 3. Here the newer is in B and in the next row in A: the sequence number
             // decides, not the block.
             put_copy(A, record_page(3, 5));
             put_copy(B, record_page(4, 6));
         },
         0, 6, ""},
        {"the newer in the last block",
         [] {
             put_copy(A, record_page(9, 7));
             put_copy(B, record_page(8, 6));
         },
         0, 7, ""},
        {"equal sequence numbers: the higher floor",
         [] {
             // Neither copy is newer, so the choice falls on 9, the value that lets fewer images
             // through.
             put_copy(A, record_page(4, 6));
             put_copy(B, record_page(4, 9));
         },
         0, 9, ""},
        {"a torn copy: the other taken",
         [] {
             put_copy(A, torn_page(4, 6));
             put_copy(B, record_page(3, 5));
         },
         0, 5, untrusted_a.c_str()},
        {"a copy of another layout is not trusted",
         [] {
             put_copy(A, record_page(3, 5));
             put_copy(B, record_page(4, 8, 2));
         },
         0, 5, untrusted_b.c_str()},
        {"a copy failing its ECC: the other taken",
         [] {
             put_copy(A, record_page(4, 6));
             put_copy(B, record_page(4, 6));
             kd::fault_ecc_failed(FOTA, A);
         },
         0, 6, untrusted_a.c_str()},
        {"a copy failing its read: the other taken",
         [] {
             put_copy(A, record_page(4, 6));
             put_copy(B, record_page(4, 6));
             kd::fault_read(FOTA, B);
         },
         0, 6, untrusted_b.c_str()},
        {"the first record cut in its first copy: still none", [] { put_copy(B, torn_page(1, 5)); },
         0, 0, ""},
        {"both copies torn",
         [] {
             // With both blocks written and neither record whole, an earlier floor may be lost, so
             // the status is -1. One torn copy beside a blank one, as in the row above, only means
             // that the first record was never finished.
             put_copy(A, torn_page(4, 6));
             put_copy(B, torn_page(3, 5));
         },
         -1, 0, refused},
        {"both copies failing their ECC",
         [] {
             put_copy(A, record_page(4, 6));
             put_copy(B, record_page(4, 6));
             kd::fault_ecc_failed(FOTA, A);
             kd::fault_ecc_failed(FOTA, B);
         },
         -1, 0, refused},
        {"junk in both blocks",
         [] {
             put_copy(A, bytes(PAGE, 0x5A));
             put_copy(B, bytes(PAGE, 0x00));
         },
         -1, 0, refused},
        {"the last block bad: the copies are the next two",
         [] {
             // Programmed before the block is marked bad: a reader that ignored the mark would
             // take floor 9. C, now the second copy, is blank, and that alone logs nothing.
             put_copy(A, record_page(9, 9));
             kd::mark_bad(FOTA, A);
             put_copy(B, record_page(3, 5));
         },
         0, 5, ""},
        {"a bad block between the copies",
         [] {
             put_copy(A, record_page(3, 5));
             kd::mark_bad(FOTA, B);
             put_copy(C, record_page(4, 6));
         },
         0, 6, ""},
        {"every block of the area bad",
         [] {
             for (uint32_t b = 4; b < BLOCKS; ++b)
                 kd::mark_bad(FOTA, b);
         },
         -1, 0, refused},
        {"a record in front of the area is no copy",
         [] {
             // SetUp filled block 3 with 0x13. It is erased first because programming flash can't
             // turn 0 bits back into 1.
             kd::erase_raw(FOTA, 3);
             put_copy(3, record_page(3, 5));
         },
         0, 0, ""},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the row over. Without it the copies, faults and bad marks of the row before would
        // still be there, and the log would hold its lines.
        SetUp();
        c.flash();
        int status = 0;
        const uint32_t floor = floor_now(&status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(floor, c.floor);
        EXPECT_EQ(kd::log_text(), c.log);
        // Reading must not repair anything: even a row with a damaged copy makes no write.
        // Restoring a copy is left to raise_stored_floor.
        EXPECT_EQ(kd::write_calls(FOTA), 0u);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(StoredFloor, DeviceWithoutARoomForTheFloorKeepsNone) {
    // No "fota": nothing kept, nothing to log.
    kd::reset();
    kd::provide_dir("/2ndfile/");
    kd::add_mtd(0, "firmware");
    // Not 0, so that the checks below show the reader setting it.
    uint32_t floor = 7;
    EXPECT_EQ(read_stored_floor(&floor), 0);
    EXPECT_EQ(floor, 0u);
    EXPECT_EQ(raise_stored_floor(5), 0);
    EXPECT_EQ(kd::log_text(), "");

    // A "fota" too small for the area and a stream: the stream may fill it.
    kd::reset();
    kd::provide_dir("/2ndfile/");
    kd::add_mtd(FOTA, "fota", kd::geometry{7 * BLOCK, BLOCK, PAGE});
    EXPECT_EQ(read_stored_floor(&floor), 0);
    EXPECT_EQ(floor, 0u);
    // Asking for 0 succeeds even without room, as there is nothing to record. Neither it nor the
    // reader logs: the two lines expected below come from the raise to 5.
    EXPECT_EQ(raise_stored_floor(0), 0);
    EXPECT_EQ(raise_stored_floor(5), -1);
    EXPECT_EQ(kd::log_text(), "stored floor has no room in 'fota'\nstored floor not raised to 5\n");
    EXPECT_EQ(kd::write_calls(FOTA), 0u);
    // A start equal to the partition's size means no area. Seven blocks get none, eight give the
    // last four, from 0x10000 on.
    EXPECT_EQ(stored_floor_area_start(7 * BLOCK, BLOCK), 7 * BLOCK);
    EXPECT_EQ(stored_floor_area_start(BLOCKS * BLOCK, BLOCK), 4 * BLOCK);

    // No partition table at all: nothing can be known.
    kd::reset();
    kd::provide_dir("/2ndfile/");
    EXPECT_EQ(read_stored_floor(&floor), -1);
    EXPECT_EQ(raise_stored_floor(5), -1);
}

TEST_F(StoredFloor, RaiseWritesBothCopiesAndReadsItBack) {
    EXPECT_EQ(raise_stored_floor(5), 0);
    EXPECT_EQ(kd::log_text(), "stored floor raised from 0 to 5\n");
    // The first record has sequence 1, the same in both copies; the next raise writes 2 over both.
    EXPECT_EQ(region(FOTA, A, 1), copy_block(record_page(1, 5)));
    EXPECT_EQ(region(FOTA, B, 1), copy_block(record_page(1, 5)));
    EXPECT_EQ(region(FOTA, 4, 2), bytes(2 * BLOCK, 0xFF)) << "the spare blocks";
    EXPECT_EQ(erases(A), 1u);
    EXPECT_EQ(erases(B), 1u);
    EXPECT_EQ(floor_now(), 5u);
    expect_untouched_around();

    EXPECT_EQ(raise_stored_floor(9), 0);
    EXPECT_EQ(region(FOTA, A, 1), copy_block(record_page(2, 9)));
    EXPECT_EQ(region(FOTA, B, 1), copy_block(record_page(2, 9)));
    EXPECT_EQ(floor_now(), 9u);
    expect_untouched_around();
}

TEST_F(StoredFloor, RaiseAtOrBelowTheFloorCostsNoWrite) {
    put_copy(A, record_page(3, 5));
    put_copy(B, record_page(3, 5));
    // Below the floor, and at it (5). With both copies whole and equal there is nothing to restore
    // either, so no block is erased.
    for (uint32_t version : {0u, 1u, 4u, 5u}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(raise_stored_floor(version), 0);
        EXPECT_EQ(kd::write_calls(FOTA), 0u);
        EXPECT_EQ(erases(A) + erases(B), 0u);
        EXPECT_EQ(floor_now(), 5u);
    }
    EXPECT_EQ(kd::log_text(), "");
    expect_untouched_around();

    // On a blank device, version 0 has nothing to record.
    SetUp();
    EXPECT_EQ(raise_stored_floor(0), 0);
    EXPECT_EQ(kd::write_calls(FOTA), 0u);
}

// What a raise does to copies as they lie on the flash.
struct raise_case {
    const char *name;
    std::function<void()> flash;
    uint32_t version;
    int status;
    bytes a, b; // the copies' record pages afterwards
    // One erase goes with each attempt at a write. 10 means that every attempt was used up, 0 that
    // the block was left alone or its erase failed.
    uint32_t erased_a, erased_b;
    // With a failed status, 0 means that no floor is read back.
    uint32_t floor;  // read afterwards
    std::string log; // lines the raise adds (after the reader's)
};

TEST_F(StoredFloor, RaiseKeepsOneWholeCopyAtEveryStep) {
    const bytes blank(PAGE, 0xFF);
    const std::vector<raise_case> cases = {
        {"the older copy first: the newer is kept until the other holds the record",
         [] {
             // B is older and gets sequence 5, floor 7 first. Then all ten attempts at A fail and
             // leave it blank. One whole copy holds the new floor, so the status is still 0.
             put_copy(A, record_page(4, 6));
             put_copy(B, record_page(3, 5));
             kd::fault_write(FOTA, A);
         },
         7, 0, blank, record_page(5, 7), 10, 1, 7,
         "stored floor cannot be written at 0x0001c000 of 'fota'\n"
         "stored floor raised from 6 to 7 in one copy only\n"},
        {"a torn copy first: the whole one is kept when its write fails",
         [] {
             // The torn B goes first although its sequence number is higher. Its ten attempts
             // fail, and A, never erased, still gives floor 5.
             put_copy(A, record_page(3, 5));
             put_copy(B, torn_page(4, 6));
             kd::fault_write(FOTA, B);
         },
         7, -1, record_page(3, 5), blank, 0, 10, 5,
         "stored floor copy at 0x00018000 of 'fota' cannot be trusted\n"
         "stored floor cannot be written at 0x00018000 of 'fota'\nstored floor not raised to 7\n"},
        {"equal copies: the lower block first, the last one untouched when it fails",
         [] {
             put_copy(A, record_page(3, 5));
             put_copy(B, record_page(3, 5));
             kd::fault_erase(FOTA, B);
         },
         6, -1, record_page(3, 5), record_page(3, 5), 0, 0, 5,
         "stored floor cannot be written at 0x00018000 of 'fota'\nstored floor not raised to 6\n"},
        {"a copy cut between the two writes is written again at the same floor",
         [] {
             // No new sequence number is used: A gets sequence 4, floor 6, the same record as B,
             // which is not erased.
             put_copy(A, record_page(3, 5));
             put_copy(B, record_page(4, 6));
         },
         6, 0, record_page(4, 6), record_page(4, 6), 1, 0, 6,
         "stored floor 6 restored at 0x0001c000 of 'fota'\n"},
        {"a torn copy is written again below the floor",
         [] {
             put_copy(A, torn_page(3, 5));
             put_copy(B, record_page(3, 5));
         },
         2, 0, record_page(3, 5), record_page(3, 5), 1, 0, 5,
         "stored floor copy at 0x0001c000 of 'fota' cannot be trusted\n"
         "stored floor 5 restored at 0x0001c000 of 'fota'\n"},
        {"the first record over a torn first copy", [] { put_copy(B, torn_page(1, 5)); }, 5, 0,
         record_page(1, 5), record_page(1, 5), 1, 1, 5, "stored floor raised from 0 to 5\n"},
        {"a supply that dips: the attempts walk through it", [] { kd::fault_dip(FOTA, 3); }, 4, 0,
         record_page(1, 4), record_page(1, 4), 1, 1, 4, "stored floor raised from 0 to 4\n"},
        {"a bit that does not stick: the next attempt", [] { kd::fault_weak_program(FOTA, B); }, 4,
         0, record_page(1, 4), record_page(1, 4), 1, 2, 4, "stored floor raised from 0 to 4\n"},
        {"a copy that reads back with ECC errors does not count as written",
         [] { kd::fault_ecc_failed(FOTA, B); }, 4, 0, record_page(1, 4), record_page(1, 4), 1, 1, 4,
         "stored floor cannot be written at 0x00018000 of 'fota'\n"
         "stored floor raised from 0 to 4 in one copy only\n"},
        {"both copies damaged: nothing written over them",
         [] {
             // Without a whole copy the old floor is unknown, and writing 9 could lower it. Both
             // blocks keep their bytes for that reason.
             put_copy(A, torn_page(4, 6));
             put_copy(B, torn_page(4, 6));
         },
         9, -1, torn_page(4, 6), torn_page(4, 6), 0, 0, 0,
         "stored floor cannot be trusted: no whole copy in 'fota', every image refused\n"
         "stored floor not raised to 9\n"},
    };
    for (const raise_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.flash();
        EXPECT_EQ(raise_stored_floor(c.version), c.status);
        EXPECT_EQ(kd::log_text(), c.log);
        EXPECT_EQ(region(FOTA, A, 1), copy_block(c.a));
        EXPECT_EQ(region(FOTA, B, 1), copy_block(c.b));
        EXPECT_EQ(erases(A), c.erased_a);
        EXPECT_EQ(erases(B), c.erased_b);
        EXPECT_FALSE(kd::is_bad(FOTA, A) || kd::is_bad(FOTA, B)) << "no block marked bad";
        expect_untouched_around();
        // Set back to 0 before the floor is read, so that a dip arranged by the row has no part in
        // that reading.
        kd::fault_dip(FOTA, 0);
        if (c.floor != 0 || c.status == 0) {
            EXPECT_EQ(floor_now(), c.floor);
        }
    }
}

TEST_F(StoredFloor, BadBlocksMoveTheCopiesDownTheArea) {
    kd::mark_bad(FOTA, A);
    EXPECT_EQ(raise_stored_floor(5), 0);
    EXPECT_EQ(region(FOTA, B, 1), copy_block(record_page(1, 5)));
    EXPECT_EQ(region(FOTA, C, 1), copy_block(record_page(1, 5)));
    // Block 4 is still spare: the copies moved down by just one block, to B and C.
    EXPECT_EQ(erases(4), 0u);

    // The copy in B lost: C alone holds the floor, and the next raise at the
    // floor writes the copy again into block 4.
    kd::mark_bad(FOTA, B);
    EXPECT_EQ(floor_now(), 5u);
    EXPECT_EQ(raise_stored_floor(5), 0);
    EXPECT_EQ(kd::log_text(), "stored floor raised from 0 to 5\n"
                              "stored floor 5 restored at 0x00010000 of 'fota'\n");
    EXPECT_EQ(region(FOTA, 4, 1), copy_block(record_page(1, 5)));
    EXPECT_EQ(raise_stored_floor(5), 0);
    EXPECT_EQ(erases(4), 1u) << "whole again: no further write";

    // One good block left in the area: the floor is read, not raised.
    kd::mark_bad(FOTA, C);
    EXPECT_EQ(floor_now(), 5u);
    // Succeeds although a second copy has no block to go to, since the floor already stands at 5.
    // Version 6 would need a new record and fails, leaving the only copy as it was.
    EXPECT_EQ(raise_stored_floor(5), 0);
    EXPECT_EQ(raise_stored_floor(6), -1);
    EXPECT_EQ(floor_now(), 5u);
    expect_untouched_around();
}

TEST_F(StoredFloor, CookieAndFloorNeverTouchEachOther) {
    // Asserted, since the comparisons below mean nothing unless the area holds a record.
    ASSERT_EQ(raise_stored_floor(5), 0);
    const bytes area = region(FOTA, 4, 4);
    // The cookie on a "scrub" whose first blocks go bad, set and cleared.
    const std::vector<std::function<int()>> steps = {set_fota_cookie_mtd, reset_fota_cookie_mtd,
                                                     [] {
                                                         kd::mark_bad(SCRUB, 0);
                                                         return set_fota_cookie_mtd();
                                                     },
                                                     reset_fota_cookie_mtd};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i](), 0) << "step " << i;
        EXPECT_EQ(region(FOTA, 4, 4), area) << "step " << i;
        EXPECT_EQ(floor_now(), 5u) << "step " << i;
    }
    EXPECT_EQ(kd::write_calls(FOTA), 2u) << "the raise's two pages only";

    // A raise with the cookie set leaves it set, and "scrub" as it was.
    ASSERT_EQ(set_fota_cookie_mtd(), 0);
    const bytes scrub = region(SCRUB, 0, 4);
    EXPECT_EQ(raise_stored_floor(8), 0);
    EXPECT_EQ(region(SCRUB, 0, 4), scrub);
    char cookie[4] = {};
    ASSERT_EQ(read_fota_cookie_mtd(cookie, sizeof cookie), 0);
    EXPECT_EQ(memcmp(cookie, FOTA_COOKIE, sizeof cookie), 0);
    // Compared directly: "scrub" now holds the cookie and has a bad block, so it no longer matches
    // what SetUp kept.
    EXPECT_EQ(region(FOTA, 0, 4), stream_before);
}

} // namespace
