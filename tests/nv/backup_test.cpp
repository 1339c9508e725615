// The NV backup: the id table, the record stream and its writing into "fota".
#include <algorithm>
#include <map>
#include <set>

#include "cookie/cookie.h"
#include "modem.h"
#include "nv/backup.h"
#include "nv/nvids.h"
#include "nv/qmi_nv.h"
#include "nv/record.h"
#include "nv/restore.h"
#include "nv_stream.h"
#include "stream.h"

namespace {

using bytes = std::vector<unsigned char>;
using nv_stream::cat;
using nv_stream::checked;
using nv_stream::item;

// The status part of a request log line for an item that was read. It has the transport code, then
// the modem's own result and error, so rc 0 with result 0 means the request was delivered and
// granted.
constexpr const char *OK = "rc 0 result 0 errno 0";
// The modem did answer here (rc 0), but with a refusal: the item does not exist. This is not the
// same as a request that got no answer, where rc itself is negative, as in
// CommandWithoutModemSkipsEveryItem.
constexpr const char *MISSING = "rc 0 result 1 errno 16";

// ---- the id table -----------------------------------------------------------

TEST(nvids_table, CountsDuplicatesAndLongItems) {
    // The size is asserted first because the checks below index the table from both ends and read
    // runs of it.
    ASSERT_EQ(NVIDS_COUNT, 1141u);
    std::map<uint16_t, int> seen;
    for (size_t i = 0; i < NVIDS_COUNT; ++i)
        ++seen[nvids[i]];
    // 1141 entries with 1122 distinct ids leave 19 repeats. Since no id may occur more than twice,
    // that makes 19 doubled ids, which is the length of the list below.
    EXPECT_EQ(seen.size(), 1122u);
    std::set<uint16_t> twice;
    for (const auto &[id, count] : seen) {
        EXPECT_LE(count, 2) << id;
        if (count == 2)
            twice.insert(id);
    }
    // The exact set is pinned, not just its size: a doubled id gives two records in the stream, so
    // moving a duplicate to another id would change the backup even with the counts intact.
    const std::set<uint16_t> listed = {4174,  5613,  20144, 20148, 20149, 20179, 20180,
                                       20181, 20191, 20192, 20194, 20304, 20324, 20790,
                                       22959, 22962, 22970, 22975, 22979};
    EXPECT_EQ(twice, listed);
    EXPECT_EQ(seen.begin()->first, 141);
    EXPECT_EQ(seen.rbegin()->first, 50001);

    // The long items once each, one after the other; their second parts never.
    const uint16_t *first = std::find(nvids, nvids + NVIDS_COUNT, 24972);
    // If 24972 were not in the table, std::find would return the end and this check would fail
    // before the next line reads four entries past it.
    ASSERT_LE(first + 4, nvids + NVIDS_COUNT);
    EXPECT_EQ(std::vector<uint16_t>(first, first + 4),
              std::vector<uint16_t>({24972, 24973, 24974, 24975}));
    for (uint16_t id = 24972; id <= 24975; ++id) {
        EXPECT_EQ(seen[id], 1);
        // The second part of a long item has the id of the first plus 30000, so 24972 pairs with
        // 54972. The sum stays below 65536 for all four. Listed in the table, a second part would
        // also be saved as an item of its own.
        EXPECT_EQ(seen.count(static_cast<uint16_t>(id + 30000)), 0u);
    }
    // Both ends of the order.
    EXPECT_EQ(std::vector<uint16_t>(nvids, nvids + 5),
              std::vector<uint16_t>({550, 50000, 50001, 141, 5479}));
    EXPECT_EQ(nvids[NVIDS_COUNT - 2], 22963);
    EXPECT_EQ(nvids[NVIDS_COUNT - 1], 20848);
}

// ---- the record format ------------------------------------------------------

TEST(nv_record_format, LittleEndianSevenByteHeader) {
    unsigned char header[NV_RECORD_HEADER_SIZE];
    // The three fields have different bytes throughout, so a swapped field or a wrong byte order
    // shows up: tag in byte 0, id in bytes 1 and 2, length in bytes 3 to 6, lowest byte first.
    encode_nv_record(nv_record{NV_TAG_ITEM, 0x1234, 0x01020304}, header);
    EXPECT_EQ(bytes(header, header + 7), bytes({1, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01}));
    // The largest length checks that the high bit of each byte survives the encoding.
    encode_nv_record(nv_record{NV_TAG_NO_VALUE, 0xFEDC, 0xFFFFFFFF}, header);
    EXPECT_EQ(bytes(header, header + 7), bytes({2, 0xDC, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Bytes 0x8C 0x61 read as 0x618C, which is 24972, and 0x14 as a length of 20.
    const unsigned char stored[] = {1, 0x8C, 0x61, 0x14, 0, 0, 0};
    nv_record back = decode_nv_record(stored);
    EXPECT_EQ(back.tag, NV_TAG_ITEM);
    EXPECT_EQ(back.id, 24972);
    EXPECT_EQ(back.length, 20u);
}

TEST(nv_record_format, MarkerAndTrailer) {
    // The marker: a tag-2 record of id 65535 whose length is the magic.
    EXPECT_EQ(nv_stream::marker(), bytes({2, 0xFF, 0xFF, 'N', 'V', 'T', 'R'}));
    EXPECT_TRUE(is_nv_marker(decode_nv_record(nv_stream::marker().data())));
    // Tag and id must both match: the magic length alone does not make a record a marker. Here the
    // tag is wrong, on the next line the id is.
    EXPECT_FALSE(is_nv_marker(nv_record{NV_TAG_ITEM, 0xFFFF, NV_TRAILER_MAGIC}));
    EXPECT_FALSE(is_nv_marker(nv_record{NV_TAG_NO_VALUE, 0xFFFE, NV_TRAILER_MAGIC}));
    // The trailer: magic, length, checksum, each 4 bytes little-endian.
    const unsigned char stored[] = {'N', 'V', 'T', 'R', 8, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    const nv_trailer back = decode_nv_trailer(stored);
    EXPECT_EQ(back.magic, NV_TRAILER_MAGIC);
    EXPECT_EQ(back.length, 8u);
    EXPECT_EQ(back.crc, 0x12345678u);
    // Encoding the decoded fields again must give the same 12 bytes, which ties the test helper to
    // the decoder under test.
    EXPECT_EQ(nv_stream::trailer(back.magic, back.length, back.crc),
              bytes(stored, stored + sizeof stored));
}

// ---- writing the stream -----------------------------------------------------

std::string item_line(uint16_t id, const bytes &value) {
    // An empty value leaves just the id and a space on the line, which loads an item of length 0,
    // not a missing one.
    return std::to_string(id) + " " + modem::hex(value) + "\n";
}

class backup : public nv_test {
  protected:
    // "fota" as /dev/mtd1 behind another partition.
    void add_fota(kd::geometry g = {}) {
        // The geometry is kept because expect_flash() computes the padding from it. A test that
        // adds "fota" in another way would be compared against the wrong layout.
        geometry = g;
        kd::add_mtd(0, "firmware");
        kd::add_mtd(1, "fota", g);
    }

    // The whole flash of "fota": stream, zeros to the end of its last block,
    // erased bytes after that.
    void expect_flash(const bytes &stream) {
        const std::vector<uint8_t> &flash = kd::flash(1);
        ASSERT_EQ(flash.size(), geometry.size);
        // Rounds up to whole erase blocks. With blocks of 2048 bytes, a stream of 2049 bytes gives
        // 4096, and one of exactly 2048 stays at 2048 with no block of zeros added.
        size_t padded =
            (stream.size() + geometry.erase_size - 1) / geometry.erase_size * geometry.erase_size;
        bytes expected = stream;
        expected.resize(padded, 0);
        // The second resize only fills what lies behind the padding, since resize() leaves
        // existing bytes alone. The order of the two calls therefore sets where zeros end and
        // erased bytes begin.
        expected.resize(geometry.size, 0xFF);
        // The stream itself is compared first and on its own, so a difference there is reported as
        // such and not as a mismatch somewhere in the whole partition.
        ASSERT_EQ(bytes(flash.begin(), flash.begin() + static_cast<long>(stream.size())), stream);
        // Compared inside EXPECT_TRUE so that a failure does not print the partition's contents.
        EXPECT_TRUE(bytes(flash.begin(), flash.end()) == expected);
    }

    static size_t count(const std::string &text, const std::string &part) {
        size_t n = 0;
        // The search goes on one character after the last hit, so overlapping occurrences count
        // too.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    kd::geometry geometry;
};

// Covers each way an item can end up in the stream or stay out of it: a normal value, an empty
// one, an id listed twice, a long item with both parts, and long items with a part missing or of
// the wrong length.
TEST_F(backup, SmallPopulationGivesOneRecordPerItemInTableOrder) {
    bytes v550 = modem::pattern(3, 1), v4174 = modem::pattern(5, 2);
    bytes long_a = modem::pattern(10, 3), long_b = modem::pattern(10, 4);
    bytes v20848 = modem::pattern(2048, 5);
    modem::load(item_line(550, v550) + "141\n" + item_line(4174, v4174) + item_line(24972, long_a) +
                item_line(54972, long_b) +
                // the companion of 24973 is missing, 24974 itself is missing
                item_line(24973, modem::pattern(20, 6)) + item_line(54974, modem::pattern(4, 7)) +
                // parts of different lengths
                item_line(24975, modem::pattern(6, 8)) + item_line(54975, modem::pattern(8, 9)) +
                item_line(20848, v20848));
    add_fota();
    ASSERT_EQ(init_qmi(), 0);

    EXPECT_EQ(backup_nvinfo(), 0);

    // 4174 is loaded once but stands twice in the table, so its record appears twice. The long
    // item 24972 is one record of 20 bytes with the parts joined, and 24973 to 24975 leave no
    // trace in the stream.
    expect_flash(checked({item(550, v550), item(141, {}), item(4174, v4174), item(4174, v4174),
                          item(24972, cat({long_a, long_b})), item(20848, v20848)}));

    std::string log = kd::log_text();
    // rfind() with position 0 can only match at the start, so this checks a prefix. It follows the
    // table's first three entries: 550 is read and written, 50000 is missing, and the read of
    // 50001 begins.
    EXPECT_EQ(log.rfind("begin backup\nbegin read nv\nbegin read comm nv\n" +
                            modem::get_log(550, 4096, OK, 3, 0) + "write nv 550 ok\n" +
                            "begin read comm nv\n" + modem::get_log(50000, 4096, MISSING, 0, -1) +
                            "begin read comm nv\n",
                        0),
              0u);
    // A length-0 item is a record of its own.
    EXPECT_EQ(count(log, "begin read comm nv\n" + modem::get_log(141, 4096, OK, 0, 0) +
                             "write nv 141 ok\n"),
              1u);
    EXPECT_EQ(count(log, "write nv 4174 ok\n"), 2u);
    // 550, 141, twice 4174, 24972 and 20848 make six records.
    EXPECT_EQ(count(log, "write nv "), 6u);
    // The text names 24972 for all four long items, so four lines are expected, whichever item is
    // being read.
    EXPECT_EQ(count(log, "begin read 24972 long nv\n"), 4u);
    // The whole run of the four long items is matched as one piece, which also fixes the order of
    // requests. The first part is read with room for 4096 bytes and the second with 2048. A
    // missing second part drops the item without a "skip" line, while differing lengths give one.
    EXPECT_EQ(count(log, "begin read 24972 long nv\n" + modem::get_log(24972, 4096, OK, 10, 0) +
                             modem::get_log(54972, 2048, OK, 10, 0) +
                             "begin backup  24972 long nv\nwrite nv 24972 ok\n" +
                             "begin read 24972 long nv\n" + modem::get_log(24973, 4096, OK, 20, 0) +
                             modem::get_log(54973, 2048, MISSING, 0, -1) +
                             "begin read 24972 long nv\n" +
                             modem::get_log(24974, 4096, MISSING, 0, -1) +
                             "begin read 24972 long nv\n" + modem::get_log(24975, 4096, OK, 6, 0) +
                             modem::get_log(54975, 2048, OK, 8, 0) +
                             "skip long nv 24975: parts 6 and 8 differ\n" + "begin read comm nv\n" +
                             modem::get_log(25012, 4096, MISSING, 0, -1)),
              1u);
    std::string tail = "begin read comm nv\n" + modem::get_log(20848, 4096, OK, 2048, 0) +
                       "write nv 20848 ok\nbackup nv end\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);

    // A long item whose first part is missing is not asked for its second.
    std::string journal = modem::journal();
    EXPECT_EQ(count(journal, "get 54974"), 0u);
    // One request for each table entry, plus a second one for 24972, 24973 and 24975, whose first
    // parts exist.
    EXPECT_EQ(count(journal, "get "), NVIDS_COUNT + 3);
}

// A round trip: the flash image is decoded on its own, then the modem is emptied and filled again
// from it.
TEST_F(backup, StreamDecodesWithItsTrailerAndRestoresInFull) {
    const bytes v550 = modem::pattern(700, 1), v5479 = modem::pattern(2048, 2);
    modem::load(item_line(550, v550) + item_line(5479, v5479) + "141\n");
    add_fota();
    ASSERT_EQ(init_qmi(), 0);
    ASSERT_EQ(backup_nvinfo(), 0);

    const std::vector<uint8_t> &flash = kd::flash(1);
    // The last argument matches the 4096 bytes the backup allows for a value with this page size.
    // The whole partition is passed, so the decoder must find the end of the stream ahead of the
    // padding.
    const nv_decoding decoded = decode_nv_stream(flash.data(), flash.size(), 2 * 2048);
    EXPECT_TRUE(decoded.marked);
    EXPECT_TRUE(decoded.ended);
    EXPECT_EQ(decoded.trailer, nv_trailer_state::checked) << decoded.trailer_fault;
    // The listing keeps the order of the stream, which is that of the table: 550, then 141, then
    // 5479. The modem's dump further down is sorted by id instead, so 141 comes first there.
    EXPECT_EQ(nv_listing(flash.data(), decoded), "550 700 " + modem::hex(v550) +
                                                     "\n141 0\n5479 2048 " + modem::hex(v5479) +
                                                     "\nend\ntrailer: checked\n");

    // Without emptying the modem first, the dump below would match even if the restore wrote
    // nothing.
    ASSERT_EQ(modem::cli({"clear"}), 0);
    EXPECT_EQ(restore_nvinfo(), 0);
    EXPECT_EQ(modem::out({"dump"}),
              "141\n550 " + modem::hex(v550) + "\n5479 " + modem::hex(v5479) + "\n");
}

TEST_F(backup, LongItemWithPartsOfUnequalLengthIsSkipped) {
    // The restore splits a long item's value at its midpoint, so only parts
    // of equal length can be saved as one record.
    struct parts {
        size_t first, second;
    };
    // Each order of lengths is tried, and also an empty part beside a part of one byte. The empty
    // part was read successfully, so it must count as a length that differs and not as a missing
    // part.
    for (parts p : {parts{6, 8}, parts{8, 6}, parts{0, 1}, parts{1, 0}}) {
        SCOPED_TRACE(std::to_string(p.first) + "+" + std::to_string(p.second));
        // Each round gets a fresh flash and log, because expect_flash() and the counts below look
        // at all of both.
        kd::reset();
        kd::provide_dir("/2ndfile/");
        add_fota();
        bytes a = modem::pattern(p.first, 1), b = modem::pattern(p.second, 2);
        bytes c = modem::pattern(4, 3);
        modem::load(item_line(24973, a) + item_line(54973, b) + item_line(24974, c) +
                    item_line(54974, c));
        ASSERT_EQ(init_qmi(), 0);
        EXPECT_EQ(backup_nvinfo(), 0);
        // 24974 has two equal parts and follows the bad item, which shows that a skip does not end
        // the walk.
        expect_flash(checked({item(24974, cat({c, c}))}));
        std::string log = kd::log_text();
        // The line after the skip belongs to the next long item, so the match also shows that
        // nothing was written for 24973 in between.
        EXPECT_NE(log.find(modem::get_log(54973, 2048, OK, static_cast<unsigned>(p.second), 0) +
                           "skip long nv 24973: parts " + std::to_string(p.first) + " and " +
                           std::to_string(p.second) + " differ\nbegin read 24972 long nv\n"),
                  std::string::npos);
        EXPECT_EQ(count(log, "write nv 24973 ok\n"), 0u);
        EXPECT_EQ(count(log, "skip long nv "), 1u);
        uninit_qmi();
        // The connection is held in globals that outlast the round. They are put back by hand so
        // that the next init_qmi() starts from the same state as the first.
        qmi_handle = -1;
        dms_user_handle = nullptr;
    }
}

// With nothing to save the backup still succeeds and writes a complete stream: marker, end tag and
// trailer. The modem did answer, so a missing item is not a failure.
TEST_F(backup, AllItemsMissingGivesTheEndTagAlone) {
    add_fota();
    ASSERT_EQ(init_qmi(), 0);
    EXPECT_EQ(backup_nvinfo(), 0);
    expect_flash(checked({}));
    std::string log = kd::log_text();
    EXPECT_EQ(count(log, "write nv "), 0u);
    // Exactly one failed read per entry: a long item whose first part is missing causes no second
    // request.
    EXPECT_EQ(count(log, "qmi_get_nv result -1\n"), NVIDS_COUNT);
    const std::string tail = modem::get_log(20848, 4096, MISSING, 0, -1) + "backup nv end\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// The walk over the table succeeds and the error only shows at the close, so the result must come
// from the close as well and not just from the writes before it.
TEST_F(backup, StreamThatCannotBeClosedOntoFlashIsAFailure) {
    // One block of "fota" that fails every erase: the writer can only give up
    // on it when the close writes the block with the end tag.
    add_fota({0x20000, 0x20000, 0x800});
    // The arguments are the partition and the block: "fota" is partition 1, and block 0 is its
    // only one.
    kd::fault_erase(1, 0);
    ASSERT_EQ(init_qmi(), 0);
    EXPECT_EQ(backup_nvinfo(), -1);
    std::string log = kd::log_text();
    const std::string tail =
        modem::get_log(20848, 4096, MISSING, 0, -1) + "close fota failed\n" + "backup nv end\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    // The other failure message belongs to a stream that does not fit, so it must not appear for a
    // flash error at the close.
    EXPECT_EQ(count(log, "write fota failed\n"), 0u);
}

// The room for a second part is the smaller of the part buffer and what the first part leaves in
// the record buffer. The four long items are chosen to hit each side of that rule and the point
// where both are equal.
TEST_F(backup, ReadLimitsFollowThePageSize) {
    // W = 512: the record buffer holds 1024 bytes, the part buffer 512.
    add_fota(kd::geometry{16 * 0x4000, 0x4000, 512});
    bytes v141 = modem::pattern(1024, 1);
    bytes a = modem::pattern(300, 2), b = modem::pattern(300, 3);
    bytes c = modem::pattern(512, 4), d = modem::pattern(512, 5);
    // 550 is one byte over the 1024 of the record buffer and is dropped, while 141 fills it
    // exactly and is kept.
    modem::load(
        item_line(550, modem::pattern(1025, 6)) + item_line(141, v141) +
        // 600 + 600: the second part does not fit into what is left
        item_line(24972, modem::pattern(600, 7)) + item_line(54972, modem::pattern(600, 8)) +
        item_line(24973, a) + item_line(54973, b) + item_line(24974, c) + item_line(54974, d) +
        // a second part larger than the part buffer
        item_line(24975, modem::pattern(100, 9)) + item_line(54975, modem::pattern(513, 10)));
    ASSERT_EQ(init_qmi(), 0);

    EXPECT_EQ(backup_nvinfo(), 0);

    expect_flash(checked({item(141, v141), item(24973, cat({a, b})), item(24974, cat({c, d}))}));
    std::string log = kd::log_text();
    EXPECT_NE(log.find("begin read comm nv\n" + modem::get_log(550, 1024, OK, 1025, -1) +
                       "begin read comm nv\n"),
              std::string::npos);
    // 1024 less the 600 bytes of the first part leaves 424, so the second request offers 424 and
    // the 600 bytes do not fit.
    EXPECT_NE(log.find(modem::get_log(24972, 1024, OK, 600, 0) +
                       modem::get_log(54972, 424, OK, 600, -1) + "begin read 24972 long nv\n"),
              std::string::npos);
    // Here 1024 less 300 leaves 724, but the part buffer caps the request at 512.
    EXPECT_NE(log.find(modem::get_log(54973, 512, OK, 300, 0)), std::string::npos);
    // 1024 less 512 is 512, the same as the part buffer. Both parts fill their space to the last
    // byte, and the joined record of 1024 bytes is still accepted.
    EXPECT_NE(log.find(modem::get_log(54974, 512, OK, 512, 0) +
                       "begin backup  24972 long nv\nwrite nv 24974 ok\n"),
              std::string::npos);
    // There would be 924 bytes left, yet 513 is one more than the part buffer holds, so the item
    // is lost at the read and no length comparison follows.
    EXPECT_NE(log.find(modem::get_log(24975, 1024, OK, 100, 0) +
                       modem::get_log(54975, 512, OK, 513, -1) + "begin read comm nv\n"),
              std::string::npos);
}

TEST_F(backup, StreamLargerThanFotaWritesNothing) {
    // Two blocks of 2 KiB: room for 4096 bytes of stream. An earlier backup
    // is there.
    add_fota(kd::geometry{2 * 2048, 2048, 512});
    // A valid stream lies in "fota" beforehand, so the test can tell "left alone" from "erased and
    // not written again".
    const bytes earlier = checked({item(550, modem::pattern(3, 1))});
    kd::program(1, 0, earlier.data(), earlier.size());
    const std::vector<uint8_t> before = kd::flash(1);
    std::string items;
    // The set drops the doubled ids, so each item is loaded once. The backup still walks the table
    // with its duplicates.
    std::set<uint16_t> ids(nvids, nvids + NVIDS_COUNT);
    for (uint16_t id : ids)
        items += item_line(id, modem::pattern(10, id));
    modem::load(items);
    ASSERT_EQ(init_qmi(), 0);

    EXPECT_EQ(backup_nvinfo(), -1);

    // The marker, then records of 17 bytes: the one that would end past
    // byte 4096 stops the walk, and "fota" is left as it was.
    const size_t failing = (4096 - NV_RECORD_HEADER_SIZE) / 17;
    EXPECT_TRUE(kd::flash(1) == before);
    // "write nv ... ok" was logged 240 times by now, but it means that the record was taken into
    // the stream. Flash is not touched until the whole stream is known to fit.
    EXPECT_EQ(kd::write_calls(1), 0u);
    std::string log = kd::log_text();
    std::string tail =
        "\nwrite nv " + std::to_string(nvids[failing - 1]) + " ok\nbegin read comm nv\n" +
        modem::get_log(nvids[failing], 1024, OK, 10, 0) + "write fota failed\nbackup nv end\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    EXPECT_EQ(count(log, "write fota failed\n"), 1u);
    // Entries 0 to 239 were accepted, and the one request beyond them is for the entry that
    // failed.
    EXPECT_EQ(count(log, "write nv "), failing);
    // Nothing is read after the failure.
    EXPECT_EQ(count(modem::journal(), "get "), failing + 1);
}

// The last four blocks of a "fota" of eight hold the stored floor. Bad
// blocks in front of them move the stream on, but never into them: with
// three bad it lands in the fourth, with four there is no room for it.
class backup_before_floor : public backup, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(backup_before_floor, BadBlocksNeverPushTheStreamIntoTheFloorsBlocks) {
    const uint32_t bad = GetParam();
    add_fota(kd::geometry{8 * 2048, 2048, 512});
    for (uint32_t b = 0; b < bad; ++b)
        kd::mark_bad(1, b);
    const bytes floor_blocks(4 * 2048, 0x5A);
    kd::program(1, 4 * 2048, floor_blocks.data(), floor_blocks.size());
    modem::load(item_line(550, modem::pattern(3, 1)));
    ASSERT_EQ(init_qmi(), 0);

    EXPECT_EQ(backup_nvinfo(), bad < 4 ? 0 : -1);

    const std::vector<uint8_t> &flash = kd::flash(1);
    EXPECT_EQ(bytes(flash.begin() + 4 * 2048, flash.end()), floor_blocks);
    if (bad < 4) {
        const bytes stream = checked({item(550, modem::pattern(3, 1))});
        const auto at = flash.begin() + bad * 2048;
        EXPECT_EQ(bytes(at, at + static_cast<long>(stream.size())), stream);
    }
}

INSTANTIATE_TEST_SUITE_P(BadInFront, backup_before_floor, ::testing::Values(3u, 4u));

// The stream as long as "fota" (two blocks of 2 KiB) is written whole; one
// byte more, and nothing is: the marker, three records of 1024 bytes, item
// 1881 of filler bytes, the end tag and the trailer.
struct filling {
    const char *name;
    // The limit is met at 997: 7 for the marker, 3072 for the three records, 7 + 997 for this one,
    // 1 for the end tag and 12 for the trailer make 4096.
    size_t filler; // value length of 1881
    int result;
};

class backup_filling : public backup, public ::testing::WithParamInterface<filling> {};

TEST_P(backup_filling, WholeOrNothing) {
    const filling &c = GetParam();
    add_fota(kd::geometry{2 * 2048, 2048, 512});
    bytes records;
    std::string items;
    // 1017 bytes of value and 7 of header make 1024 per record. These ids open the table, and 1881
    // comes after them, so appending in this order matches the backup's walk.
    for (uint16_t id : {550, 50000, 50001}) {
        records = cat({records, item(id, modem::pattern(1017, id))});
        items += item_line(id, modem::pattern(1017, id));
    }
    const bytes filler = modem::pattern(c.filler, 1881);
    records = cat({records, item(1881, filler)});
    items += item_line(1881, filler);
    const bytes stream = checked({records});
    modem::load(items);
    ASSERT_EQ(init_qmi(), 0);

    EXPECT_EQ(backup_nvinfo(), c.result);

    if (c.result == 0) {
        ASSERT_EQ(stream.size(), 4096u);
        expect_flash(stream);
    } else {
        EXPECT_EQ(stream.size(), 4097u);
        EXPECT_EQ(kd::flash(1), std::vector<uint8_t>(geometry.size, 0xFF));
        const std::string log = kd::log_text();
        // The last entry of the table is read before the failure is logged. With 998 filler bytes
        // the records end at 4084 and fit; it is the 13 bytes of end tag and trailer that go one
        // over.
        const std::string tail =
            modem::get_log(20848, 1024, MISSING, 0, -1) + "write fota failed\nbackup nv end\n";
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, backup_filling,
                         ::testing::Values(filling{"ExactlyFota", 997, 0},
                                           filling{"OneByteOver", 998, -1}),
                         [](const auto &test) { return std::string(test.param.name); });

struct early_failure {
    const char *name;
    // A plain function pointer, so the rows can only use lambdas without captures. It runs before
    // the connection is opened.
    void (*arrange)();
    const char *message;
};

class backup_cannot_start : public backup, public ::testing::WithParamInterface<early_failure> {};

// The partition is looked up before any item is read. An item is loaded in the modem, so a missing
// "get" in the journal means that it was not asked, not that it had nothing.
TEST_P(backup_cannot_start, LogsOnceAndAsksTheModemNothing) {
    modem::load("550 01\n");
    GetParam().arrange();
    ASSERT_EQ(init_qmi(), 0);
    EXPECT_EQ(backup_nvinfo(), -1);
    EXPECT_EQ(kd::log_text(),
              std::string("begin backup\n") + GetParam().message + "backup nv end\n");
    EXPECT_EQ(modem::journal(), "init ok\nconnect rmnet0 ok\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, backup_cannot_start,
    ::testing::Values(early_failure{"NoPartitions", [] {}, "scan partition failed\n"},
                      early_failure{
                          "EmptyPartitionTable",
                          [] { kd::set_file("/proc/mtd", "dev:    size   erasesize  name\n"); },
                          "scan partition failed\n"},
                      early_failure{"NoFota", [] { kd::add_mtd(0, "firmware"); },
                                    "can not find partition 'fota'\n"},
                      early_failure{"NoGeometry",
                                    [] {
                                        kd::add_mtd(0, "fota");
                                        // The partition is found by name here, but asking for its
                                        // sizes fails. The backup needs them for its buffers and
                                        // cannot go on without.
                                        kd::fault_memgetinfo(0);
                                    },
                                    "can not get partition info\n"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(backup, AllocationFailuresEndTheBackupEarly) {
    // Fails each allocation of the run in turn, up to the first run that
    // allocates nothing more than it needs.
    std::set<std::string> messages;
    bool completed = false;
    // The bound of 64 only keeps a run that never succeeds from looping forever; the check for
    // completion after the loop then fails. There is no init_qmi(), so no item is read and a run
    // without a failure leaves a stream with no records.
    for (int nth = 1; nth < 64 && !completed; ++nth) {
        kd::reset();
        kd::provide_dir("/2ndfile/");
        add_fota();
        kd::fail_alloc(nth);
        int result = backup_nvinfo();
        // Switched off at once, so that the allocations of the checks below are not hit by a fault
        // that was not used up.
        kd::fail_alloc(0);
        std::string log = kd::log_text();
        ASSERT_EQ(log.rfind("begin backup\n", 0), 0u);
        ASSERT_GE(log.size(), 14u);
        ASSERT_EQ(log.substr(log.size() - 14), "backup nv end\n");
        if (result == 0) {
            // Nothing failed: the stream is on flash.
            expect_flash(checked({}));
            completed = true;
            continue;
        }
        ASSERT_EQ(result, -1);
        // Cuts off the 13 characters of "begin backup\n" and the 14 of "backup nv end\n", 27
        // together, and keeps what was logged between them.
        std::string middle = log.substr(13, log.size() - 27);
        // After the walk: "fota" could not be read back (no reader, no
        // memory), the writer could not be had, or its last block not written.
        for (const std::string after_walk :
             {"open mtd partition failed\n", "can not malloc space", "close fota failed\n"}) {
            // A failure after the walk has the log of the whole walk in front of it. Reducing it
            // to its last message lets it be compared with an early failure, which has nothing in
            // front.
            if (middle.size() > after_walk.size() &&
                middle.substr(middle.size() - after_walk.size()) == after_walk)
                middle = after_walk;
        }
        messages.insert(middle);
        // These failures come before the first write, so flash must still be erased. A failed
        // close is left out because the writer may have changed blocks by then.
        if (middle == "can not malloc space" || middle == "open mtd partition failed\n") {
            EXPECT_EQ(kd::flash(1), std::vector<uint8_t>(geometry.size, 0xFF));
        }
    }
    EXPECT_TRUE(completed);
    // The two buffers, the reader's and the writer's own allocations all fail
    // cleanly.
    EXPECT_EQ(messages.count("can not malloc space"), 1u);
    EXPECT_EQ(messages.count("open mtd partition failed\n"), 1u);
    for (const std::string &m : messages)
        EXPECT_TRUE(m == "can not malloc space" || m == "open mtd partition failed\n" ||
                    m == "scan partition failed\n" || m == "close fota failed\n")
            << m;
}

// ---- the "backup" command ---------------------------------------------------

// The command's look for the cookie when there is no "scrub".
const std::string NO_SCRUB = "Read FOTA cookie.\nCan't find FOTA\n";

// Unlike the tests above, nothing calls init_qmi() here: the command must open the connection
// itself and release it at the end, which the journal shows at both ends.
TEST_F(backup, CommandOpensAndClosesTheModemAndEndsWithZero) {
    modem::load(item_line(550, {0xAB}));
    add_fota();
    EXPECT_EQ(upgrader_backup(), 0);
    expect_flash(checked({item(550, {0xAB})}));
    std::string log = kd::log_text();
    EXPECT_EQ(log.rfind(NO_SCRUB + "begin backup\n", 0), 0u);
    const std::string tail = "backup nv end\nQmi client release successful \n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    std::string journal = modem::journal();
    EXPECT_EQ(journal.rfind("init ok\nconnect rmnet0 ok\nget 550 ok 1\n", 0), 0u);
    EXPECT_EQ(journal.substr(journal.size() - 8), "release\n");
}

// A table without "scrub" proves there is no cookie, and the backup goes ahead. With no table the
// answer is unknown, so the command stops before the backup, yet still releases the modem and
// returns 0.
TEST_F(backup, CommandEndsWithZeroWhenTheBackupCannotStart) {
    // Without a partition table nothing says that there is no cookie.
    EXPECT_EQ(upgrader_backup(), 0);
    EXPECT_EQ(kd::log_text(), NO_SCRUB + "read fota flag failed\n"
                                         "Qmi client release successful \n");
}

TEST_F(backup, CommandWithoutModemSkipsEveryItem) {
    modem::load("fault no-modem\n550 01\n");
    add_fota();
    EXPECT_EQ(upgrader_backup(), 0);
    // "fota" was erased before, so there is no whole stream to protect and the empty one is
    // written.
    expect_flash(checked({}));
    std::string log = kd::log_text();
    // The library's message has no line end of its own.
    EXPECT_EQ(log.rfind("qmi message library not initialized." + NO_SCRUB +
                            "begin backup\nbegin read nv\n",
                        0),
              0u);
    EXPECT_EQ(count(log, "qmi_client_send_msg_sync rc -2 result 0 errno 0\n"), NVIDS_COUNT);
    const std::string tail = "backup nv end\nRelease not successful \n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    // No "get" appears although each item was tried: the requests failed with rc -2 before they
    // reached the modem.
    EXPECT_EQ(modem::journal(), "init no-modem\n");
}

// The cookie around the command: a set cookie never stands over a "fota"
// being rewritten, and comes back only over a whole backup.
TEST_F(backup, CommandClearsASetCookieUntilTheBackupIsWhole) {
    constexpr int SCRUB = 2;
    const std::string read = "Read FOTA cookie.\nRead FOTA cookie done.\n";
    const std::string reset = "Reset FOTA cookie.\nReset FOTA cookie done.\n";
    const std::string set = "Set FOTA cookie.\nSet FOTA cookie done.\n";
    const std::string release = "Qmi client release successful \n";
    const std::string set_cookie(reinterpret_cast<const char *>(FOTA_COOKIE), 4);
    const std::string clear_cookie(4, '\0');
    const std::string erased(4, '\xFF');
    struct case_ {
        const char *what;
        bool scrub, cookie_set;
        void (*fault)();
        bool backed_up;     // "fota" holds the checked stream
        std::string head;   // the log up to the backup (all of it without one)
        std::string tail;   // the log from the backup's end
        std::string cookie; // the first bytes of "scrub" afterwards; "": not looked at
        int scrub_erases;   // -1: not looked at
    };
    const case_ cases[] = {
        {"set, the backup succeeds", true, true, [] {}, true, read + reset,
         "backup nv end\n" + set + release, set_cookie, 3},
        {"set, the backup fails", true, true,
         [] {
             for (uint32_t b = 0; b < 16; ++b)
                 kd::fault_write(1, b, -1, EIO);
         },
         false, read + reset,
         "backup nv end\nhand-over withdrawn: the FOTA cookie is left clear\n" + release,
         clear_cookie, 2},
        {"clear", true, false, [] {}, true, read, "backup nv end\n" + release, erased, 0},
        {"the set cookie cannot be cleared", true, true,
         [] {
             kd::fault_write(SCRUB, 0, -1, EIO);
             kd::fault_markbad(SCRUB, EIO);
         },
         false,
         read +
             "Reset FOTA cookie.\nCan't finish FOTA\n(Input/output error)\n"
             "clear fota flag failed\n" +
             release,
         "", "", -1},
        // What the block held nobody could read: it is cleared, and the
        // backup makes no hand-over of its own.
        {"set, its block fails its ECC once", true, true, [] { kd::fault_ecc_failed(SCRUB, 0, 1); },
         true, "Read FOTA cookie.\nFOTA cookie block cannot be read\n" + reset,
         "backup nv end\n" + release, clear_cookie, 2},
        {"scrub unreadable", true, false,
         [] {
             for (uint32_t b = 0; b < 4; ++b)
                 kd::fault_read(SCRUB, b, -1, EIO);
         },
         false,
         "Read FOTA cookie.\nCan't read FOTA\n(No space left on device)\n"
         "read fota flag failed\n" +
             release,
         "", "", 0},
        {"no scrub", false, false, [] {}, true, NO_SCRUB, "backup nv end\n" + release, "", 0},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        modem::load(item_line(550, {0xAB}));
        add_fota();
        kd::geometry small{4 * 0x4000, 0x4000, 0x800};
        if (c.scrub)
            kd::add_mtd(SCRUB, "scrub", small);
        if (c.cookie_set) {
            ASSERT_EQ(set_fota_cookie_mtd(), 0);
        }
        const size_t before = kd::log_text().size();
        c.fault();
        EXPECT_EQ(upgrader_backup(), 0);
        std::string log = kd::log_text().substr(before);
        if (c.backed_up) {
            expect_flash(checked({item(550, {0xAB})}));
            EXPECT_EQ(log.rfind(c.head + "begin backup\n", 0), 0u) << log;
            ASSERT_GE(log.size(), c.tail.size());
            EXPECT_EQ(log.substr(log.size() - c.tail.size()), c.tail) << log;
        } else if (c.tail.empty()) {
            // No backup ran: "fota" was never erased.
            EXPECT_EQ(log, c.head);
            EXPECT_EQ(kd::flash(1), std::vector<uint8_t>(geometry.size, 0xFF));
            EXPECT_EQ(kd::erase_count(1, 0), 0u);
        } else {
            EXPECT_EQ(log.rfind(c.head + "begin backup\n", 0), 0u) << log;
            EXPECT_EQ(log.substr(log.size() - c.tail.size()), c.tail) << log;
        }
        if (c.scrub && c.scrub_erases >= 0) {
            EXPECT_EQ(kd::erase_count(SCRUB, 0), static_cast<uint32_t>(c.scrub_erases));
            const std::vector<uint8_t> &scrub = kd::flash(SCRUB);
            if (!c.cookie.empty()) {
                EXPECT_EQ(std::string(scrub.begin(), scrub.begin() + 4), c.cookie);
            }
        }
    }
}

// ---- a lesser stream never replaces a whole one -----------------------------

// How the modem fails the backup, set up after the connection was tried.
struct lesser_case {
    const char *name;
    std::string faults; // loaded before init_qmi
    bool gone;          // the modem stops serving once connected
    const char *line;   // the backup's own line about it
};

class backup_lesser : public backup, public ::testing::WithParamInterface<lesser_case> {
  protected:
    // Runs the backup with the modem of the case; the result and whether
    // "fota" holds a whole stream afterwards.
    int run(bool *whole) {
        // The result of init_qmi() is ignored on purpose: in some cases the connection is meant to
        // fail, and the backup has to cope with that.
        const lesser_case &c = GetParam();
        modem::load(item_line(550, {0xAB}) + c.faults);
        init_qmi();
        if (c.gone)
            modem::stop();
        const int result = backup_nvinfo_whole(whole);
        // The modem is started again only after the backup, so that the whole walk meets a modem
        // that is gone, while later calls to it find it running.
        if (c.gone)
            modem::start();
        return result;
    }
};

// Keeping the earlier stream counts as success: the result is 0 and the flag says that "fota"
// holds a whole stream, though not the one from this run.
TEST_P(backup_lesser, KeepsAWholeStreamAndWritesNothing) {
    add_fota();
    const bytes earlier = checked({item(550, modem::pattern(3, 1)), item(141, {})});
    kd::program(1, 0, earlier.data(), earlier.size());
    const std::vector<uint8_t> before = kd::flash(1);
    // Starts as false, and the sibling test starts it as true, so in both the expected value must
    // have been stored by the backup.
    bool whole = false;
    EXPECT_EQ(run(&whole), 0);
    EXPECT_TRUE(whole);
    EXPECT_TRUE(kd::flash(1) == before);
    // Equal contents alone would not rule out an erase followed by writing the same bytes. The two
    // counters do.
    EXPECT_EQ(kd::write_calls(1), 0u);
    EXPECT_EQ(kd::erase_count(1, 0), 0u);
    const std::string log = kd::log_text();
    const std::string tail =
        std::string("nv backup kept: ") + GetParam().line + "\nbackup nv end\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST_P(backup_lesser, WritesWhatWasReadWhereNoWholeStreamIs) {
    // Erased, a stream of no item, an older stream without trailer, a
    // checked one that does not check: none of them is kept.
    const bytes streams[] = {{}, checked({}), cat({item(550, {1, 2}), bytes{NV_TAG_END}}), [] {
                                 bytes b = checked({item(550, {1, 2})});
                                 // Byte 8 is the first byte after the marker's seven and the
                                 // record's tag, so it is the low byte of the id. 550 becomes 551:
                                 // the record still parses, and only the checksum gives the damage
                                 // away.
                                 b[8] ^= 1;
                                 return b;
                             }()};
    for (const bytes &stream : streams) {
        SCOPED_TRACE(stream.size());
        kd::reset();
        kd::provide_dir("/2ndfile/");
        ASSERT_EQ(modem::cli({"clear"}), 0);
        add_fota();
        kd::program(1, 0, stream.data(), stream.size());
        bool whole = true;
        // The result and the flag part ways here: writing succeeded, but what was written is less
        // than a whole backup. A caller has to look at both.
        EXPECT_EQ(run(&whole), 0);
        EXPECT_FALSE(whole);
        // What could be read: 550 where the modem answers at all.
        const std::string log = kd::log_text();
        // The log decides which stream to expect, so the same test serves modems that answer and
        // those that do not.
        if (log.find("write nv 550 ok\n") != std::string::npos)
            expect_flash(checked({item(550, {0xAB})}));
        else
            expect_flash(checked({}));
        EXPECT_EQ(log.find("nv backup kept"), std::string::npos);
        uninit_qmi();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modems, backup_lesser,
    ::testing::Values(
        lesser_case{"Stopped", "fault no-modem\n", false, "the modem connection is not open"},
        lesser_case{"ConnectionRefused", "fault refuse-connect\n", false,
                    "the modem connection is not open"},
        lesser_case{"EveryItemRefused", "fault all refuse\n", false, "no item could be read"},
        lesser_case{"GoneAfterConnecting", "", true, "1141 requests got no answer"}),
    [](const auto &test) { return std::string(test.param.name); });

// Both loaded items are read and logged as written, but those lines only mean they joined the
// stream. A single request without an answer is enough to throw the new stream away in favour of
// the old one.
TEST_F(backup, OneRequestWithoutAnswerKeepsAWholeStream) {
    // Every other item read: still less than the modem holds.
    add_fota();
    const bytes earlier = checked({item(550, modem::pattern(3, 1))});
    kd::program(1, 0, earlier.data(), earlier.size());
    const std::vector<uint8_t> before = kd::flash(1);
    modem::load(item_line(550, {0xAB}) + item_line(141, {0xCD}) + "fault 24973 silent\n");
    ASSERT_EQ(init_qmi(), 0);
    bool whole = false;
    EXPECT_EQ(backup_nvinfo_whole(&whole), 0);
    EXPECT_TRUE(whole);
    EXPECT_TRUE(kd::flash(1) == before);
    const std::string log = kd::log_text();
    EXPECT_NE(log.find("write nv 141 ok\n"), std::string::npos);
    const std::string tail = "nv backup kept: 1 requests got no answer\nbackup nv end\n";
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// The command over a set cookie: a kept whole stream hands over as before;
// a lesser one written where no whole stream was withdraws the hand-over.
TEST_F(backup, CommandSetsTheCookieAgainOnlyOverAWholeStream) {
    constexpr int SCRUB = 2;
    struct case_ {
        const char *name;
        bytes earlier;
        bool cookie_after;
        const char *line;
    };
    const case_ cases[] = {
        {"WholeStreamKept", checked({item(550, modem::pattern(3, 1))}), true,
         "nv backup kept: the modem connection is not open\n"},
        {"NoWholeStream", {}, false, "hand-over withdrawn: the FOTA cookie is left clear\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        // Empties the modem so that what the round before loaded cannot carry over.
        ASSERT_EQ(modem::cli({"clear"}), 0);
        modem::load("fault no-modem\n");
        add_fota();
        kd::program(1, 0, c.earlier.data(), c.earlier.size());
        kd::add_mtd(SCRUB, "scrub", kd::geometry{4 * 0x4000, 0x4000, 0x800});
        ASSERT_EQ(set_fota_cookie_mtd(), 0);
        EXPECT_EQ(upgrader_backup(), 0);
        const std::string log = kd::log_text();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        const std::vector<uint8_t> &scrub = kd::flash(SCRUB);
        // Four zero bytes mean the cookie was cleared and stayed so, as opposed to 0xFF for a
        // "scrub" that was never written.
        EXPECT_EQ(std::string(scrub.begin(), scrub.begin() + 4),
                  c.cookie_after ? std::string(reinterpret_cast<const char *>(FOTA_COOKIE), 4)
                                 : std::string(4, '\0'));
        if (c.cookie_after) {
            // This holds for the kept stream only; in the other row the empty stream does get
            // written.
            EXPECT_EQ(kd::write_calls(1), 0u);
        }
    }
}

} // namespace
