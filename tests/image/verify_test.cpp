/*
 * Tests verify_firmware_image() and check_table_covered() against the simulated flash of kdouble.
 * An image is built in memory with a header, a partition table and a payload, then altered, stored
 * around bad blocks and read back by the code under test. The tests compare the return value, the
 * exact log text, the result buffers and the count of open descriptors, so a change of wording in
 * the log breaks them too. The simulated machine is shared global state: a test that runs several
 * cases calls kd::reset() before each one and then provides the log folder and the devices anew.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/verify.h"
#include "kdouble/kdouble.h"
#include "signing.h"

namespace {

constexpr int FIRMWARE = 0;
constexpr uint32_t BLOCK = 0x4000;
constexpr uint32_t PAGE = 0x200;
constexpr uint32_t BLOCKS = 8;
const kd::geometry GEOMETRY{BLOCKS * BLOCK, BLOCK, PAGE};

using bytes = std::vector<unsigned char>;

// zlib inverts the seed on entry and the result on exit. Seeding with all ones therefore starts
// the register at 0, and the outer inversion takes back the final one: this is a CRC-32 with a
// zero start and no final inversion. For n = 0 zlib returns the seed, so the result is 0.
uint32_t reference_crc(const unsigned char *data, size_t n) {
    return ~static_cast<uint32_t>(::crc32(static_cast<uLong>(0xFFFFFFFFu),
                                          static_cast<const Bytef *>(data), static_cast<uInt>(n)));
}

// The format may use both numbers or none: printf ignores surplus arguments, so "firmware is ok\n"
// passes through unchanged. Text beyond 127 characters would be cut off.
std::string printf_string(const char *format, unsigned a, unsigned b) {
    char text[128];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// An image: header, a two-entry table, random payload bytes within len, and
// tail bytes behind len that the checksum does not cover.
struct image {
    bytes data;
    uint32_t len() const { return decode_image_header(data.data()).len; }
    // Leaves the stored crc as it was. Call seal() afterwards when the image should still pass the
    // checksum.
    void set_len(uint32_t len) {
        image_header h = decode_image_header(data.data());
        h.len = len;
        encode_image_header(h, data.data());
    }
    void seal() // recompute crc over the covered bytes
    {
        image_header h = decode_image_header(data.data());
        // Reads h.len bytes behind the header, so len must not reach past the end of data. The crc
        // field lies in the header, outside the covered bytes, and writing it does not change the
        // sum.
        h.crc = reference_crc(data.data() + IMAGE_HEADER_SIZE, h.len);
        encode_image_header(h, data.data());
    }
};

// The generator is seeded with body, so equal body sizes give equal bytes in every run. body must
// exceed two table entries, as the payload's length is what remains of it.
image make_image(uint32_t body, uint32_t tail) {
    image im;
    im.data.resize(IMAGE_HEADER_SIZE + body + tail);
    std::mt19937 rng(body);
    for (auto &b : im.data)
        b = static_cast<unsigned char>(rng());
    ptn_entry e{};
    snprintf(e.name, sizeof e.name, "%s", "rootfs");
    e.flags = PTN_FLAG_COMPRESSED;
    // Offsets count from the start of the image, header included: 12 + 2 * 28 = 68 for the first
    // payload byte.
    e.offset = static_cast<int32_t>(IMAGE_HEADER_SIZE + 2 * PTN_ENTRY_SIZE);
    e.length = static_cast<int32_t>(body - 2 * PTN_ENTRY_SIZE);
    encode_ptn_entry(e, im.data.data() + IMAGE_HEADER_SIZE);
    // Only the first name byte is cleared. The rest of this entry keeps its random bytes, so a
    // reader has to stop at the empty name.
    im.data[IMAGE_HEADER_SIZE + PTN_ENTRY_SIZE] = 0; // terminating entry
    // The crc of 0 holds the place until seal(), which needs len in the header and the table
    // already written, because the checksum covers the table.
    encode_image_header({IMAGE_MASK, 0, body}, im.data.data());
    im.seal();
    return im;
}

class Verify : public kd::machine {
  protected:
    // The log is read back from "/2ndfile/uplog". Without this folder the path is hidden and
    // opening the log fails with ENOENT.
    void SetUp() override {
        kd::machine::SetUp();
        kd::provide_dir("/2ndfile/");
    }

    // Stores the image from offset 0 of "firmware", passing over bad blocks
    // as the writer does.
    void store(const bytes &data, const std::set<uint32_t> &bad = {}) {
        // Adding a device under an index in use replaces it, so flash contents, bad marks and
        // faults of an earlier store() are gone.
        kd::add_mtd(FIRMWARE, "firmware", GEOMETRY);
        kd::add_mtd(1, "scrub", GEOMETRY);
        size_t at = 0;
        // Runs over all blocks even when the data has ended, so that bad blocks behind the image
        // are marked as well. With block 1 bad, 50498 bytes go to blocks 0, 2 and 3 in full and
        // 1346 bytes to block 4.
        for (uint32_t block = 0; block < BLOCKS; ++block) {
            if (bad.count(block) != 0) {
                kd::mark_bad(FIRMWARE, block);
                continue;
            }
            if (at < data.size()) {
                const size_t n = std::min<size_t>(BLOCK, data.size() - at);
                kd::program(FIRMWARE, block * BLOCK, data.data() + at, n);
                at += n;
            }
        }
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(at, data.size()) << "image does not fit";
    }

    int verify() {
        // Starts from an empty result, so that a buffer left by an earlier call cannot satisfy or
        // spoil the expectations on data and table.
        check = firmware_check{};
        return verify_firmware_image(&check);
    }

    firmware_check check;
};

TEST_F(Verify, GoodImageAcrossABadBlockIsHandedOn) {
    const image im = make_image(3 * BLOCK + 1234, 100);
    store(im.data, {1});
    ASSERT_EQ(verify(), 0);
    EXPECT_EQ(kd::log_text(), "begin to check\nfirmware is ok\n");
    ASSERT_NE(check.partition, nullptr);
    EXPECT_STREQ(check.partition->name, "firmware");
    EXPECT_EQ(check.page_size, PAGE);
    EXPECT_EQ(check.len, 3 * BLOCK + 1234);
    EXPECT_NE(check.data, nullptr);
    EXPECT_NE(check.table, nullptr);
    EXPECT_EQ(kd::open_descriptors(), 0u) << "the reader must be closed";
}

// One alteration of a sound image and its expected outcome. change runs before the image is
// stored, and message is formatted with the checksum computed over the altered bytes and the one
// in the altered header.
struct image_case {
    const char *what;
    std::function<void(image &)> change;
    bool ok;
    const char *message; // behind "begin to check\n"; printf of (computed, stored) crc
};

class VerifyImage : public Verify, public ::testing::WithParamInterface<image_case> {};

// 33545 bytes: more than two blocks, and no multiple of the page size, so the last read is a
// partial one.
constexpr uint32_t BODY = 2 * BLOCK + 777;

// The byte positions follow the layout: crc at 4 in the 12-byte header, the table from 12, and an
// entry's flags behind its 16-byte name, at 12 + 16. Position 12 + BODY - 1 is the last covered
// byte, 12 + BODY the first uncovered one.
const image_case IMAGE_CASES[] = {
    {"intact", [](image &) {}, true, "firmware is ok\n"},
    {"first table byte", [](image &im) { im.data[12] ^= 0x01; }, false,
     "crctmp %X not match crc %X\n"},
    {"entry flags", [](image &im) { im.data[12 + 16] ^= 0x02; }, false,
     "crctmp %X not match crc %X\n"},
    {"middle of the payload", [](image &im) { im.data[12 + BODY / 2] ^= 0x80; }, false,
     "crctmp %X not match crc %X\n"},
    {"last covered byte", [](image &im) { im.data[12 + BODY - 1] ^= 0x10; }, false,
     "crctmp %X not match crc %X\n"},
    {"stored crc", [](image &im) { im.data[4] ^= 0x01; }, false, "crctmp %X not match crc %X\n"},
    {"first byte behind len", [](image &im) { im.data[12 + BODY] ^= 0xFF; }, true,
     "firmware is ok\n"},
    {"last tail byte", [](image &im) { im.data.back() ^= 0x55; }, true, "firmware is ok\n"},
    {"len 0, crc 0",
     [](image &im) {
         im.set_len(0);
         // Over no bytes the reference checksum is 0, so this stores a crc of 0.
         im.seal();
     },
     true, "firmware is ok\n"},
    {"len 0, crc not 0",
     [](image &im) {
         im.set_len(0);
         // The sum over no bytes is 0 and the header says 1A, so the expected line is "crctmp 0
         // not match crc 1A".
         encode_image_header({IMAGE_MASK, 0x1Au, 0}, im.data.data());
     },
     false, "crctmp %X not match crc %X\n"},
    {"len one short of the table", [](image &im) { im.set_len(BODY - 1); }, false,
     "crctmp %X not match crc %X\n"},
};

TEST_P(VerifyImage, ChecksumCoversExactlyLenBytesBehindTheHeader) {
    image im = make_image(BODY, 300);
    GetParam().change(im);
    // The image has 33857 bytes. Blocks 0 and 1 take 32768 and the remaining 1089 go to block 3,
    // so the read must step over the bad block within the checked bytes.
    store(im.data, {2});
    // Decoded after the change, so cases that alter crc or len expect the altered values in the
    // message.
    const image_header h = decode_image_header(im.data.data());
    const uint32_t computed = reference_crc(im.data.data() + 12, h.len);
    EXPECT_EQ(verify(), GetParam().ok ? 0 : -1);
    EXPECT_EQ(kd::log_text(),
              "begin to check\n" + printf_string(GetParam().message, computed, h.crc));
    // data and table are handed out together on success and both are empty on failure.
    EXPECT_EQ(check.data == nullptr, !GetParam().ok);
    EXPECT_EQ(check.table == nullptr, !GetParam().ok);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyImage, ::testing::ValuesIn(IMAGE_CASES),
                         [](const ::testing::TestParamInfo<image_case> &param_info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, and they must differ: "len 0, crc 0" becomes "len_0__crc_0".
                             std::string n = param_info.param.what;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

// With keys installed, the same read checks the signature block behind the image; the
// writer's padding behind the block is not the image's. A stored image changed after its
// flashing (its checksum made to match) is refused by the signature alone.
TEST_F(Verify, SignatureOfTheStoredImageIsCheckedInTheSamePass) {
    test_key key;
    // 12 + 16384 + 100 = 16496 bytes, which is the offset the last case expects in its message.
    const image im = make_image(BLOCK + 100, 0);
    const std::string covered(im.data.begin(), im.data.end());
    image changed = im;
    // This byte lies within the checked range, as the body is 100 bytes longer than BLOCK. Sealing
    // again makes the checksum agree, which leaves the signature as the only thing that differs.
    changed.data[12 + BLOCK] ^= 0x04;
    changed.seal();
    const std::string block = signature_block_for(covered, key);
    const std::string padding(300, '\0');
    struct case_ {
        const char *what;
        std::string stored;
        int status;
        std::string verdict;
    } cases[] = {
        {"as signed, then the writer's padding", covered + block + padding, 0,
         "signature ok, key " + key.id + "\n"},
        {"as signed, erased flash behind it", covered + block, 0,
         "signature ok, key " + key.id + "\n"},
        {"changed after its flashing",
         std::string(changed.data.begin(), changed.data.end()) + block + padding, -1,
         "image digest "},
        {"no block, the writer's padding", covered + padding, -1,
         "no signature block at offset 16496: magic 0\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptying the machine also drops the log folder, so SetUp() has to run again before the
        // key is installed and the image stored.
        kd::reset();
        SetUp();
        install_key("release.pem", key);
        store(bytes(c.stored.begin(), c.stored.end()));
        EXPECT_EQ(verify(), c.status);
        const std::string log = kd::log_text();
        ASSERT_EQ(log.rfind("begin to check\n", 0), 0u) << log;
        // "begin to check\n" has 15 characters. Only as many characters as the verdict has are
        // compared, so "image digest " may be followed by digests that the table does not spell
        // out.
        EXPECT_EQ(log.substr(15, c.verdict.size()), c.verdict);
        EXPECT_EQ(log.find("firmware is ok\n") != std::string::npos, c.status == 0) << log;
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// The mask is stored with its lowest byte first: 79 56 34 12 reads as 12345679. The expected log
// lacks "begin to check", since a wrong mask ends the run before that line.
TEST_F(Verify, WrongMaskIsPrintedInLowerCaseHex) {
    struct {
        unsigned char first[4];
        const char *log;
    } cases[] = {
        {{0x79, 0x56, 0x34, 0x12}, "mask not match 12345679\n"},
        {{0x12, 0x34, 0x56, 0x78}, "mask not match 78563412\n"},
        {{0x78, 0x56, 0x34, 0xab}, "mask not match ab345678\n"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "mask not match ffffffff\n"},
    };
    for (const auto &c : cases) {
        kd::reset();
        kd::provide_dir("/2ndfile/");
        image im = make_image(1000, 0);
        // The mask is outside the checksum, so the image stays sealed and differs from a good one
        // in these four bytes alone.
        std::copy(c.first, c.first + 4, im.data.begin());
        store(im.data);
        EXPECT_EQ(verify(), -1);
        EXPECT_EQ(kd::log_text(), c.log);
        EXPECT_EQ(check.data, nullptr);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(Verify, LenPastTheReadableEndFailsOnTheLastChunk) {
    // With block 3 bad, 7 blocks can be read; len asks for one byte more.
    const uint32_t readable = (BLOCKS - 1) * BLOCK;
    image im = make_image(1000, 0);
    // Seven blocks are 114688 bytes. Less the 12 of the header and plus one, len is 114677, which
    // ends one byte past what can be read.
    const uint32_t len = readable - 12 + 1;
    // Not sealed: len reaches far beyond the bytes held in memory, and the read is expected to
    // fail before any checksum is compared.
    im.set_len(len);
    store(im.data, {3});
    // The body is read in pages, the remainder last: 114677 % 512 = 501, the length the message
    // must name.
    const uint32_t last = len % PAGE != 0 ? len % PAGE : PAGE;
    EXPECT_EQ(verify(), -1);
    EXPECT_EQ(kd::log_text(),
              "begin to check\nread mtd len " + std::to_string(last) + " but return -1\n");
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Verify, LenUpToTheReadableEndIsRead) {
    const uint32_t readable = (BLOCKS - 1) * BLOCK;
    // Header and body together fill the seven good blocks to the last byte, one byte less than the
    // failing case above.
    image im = make_image(readable - 12, 0);
    store(im.data, {5});
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(kd::log_text(), "begin to check\nfirmware is ok\n");
}

TEST_F(Verify, FailuresBeforeTheImageIsRead) {
    // The cases follow the order of the steps: listing the partitions, finding the one by name,
    // asking its geometry, reading the header. Each stops at its own message, without "begin to
    // check".
    struct {
        const char *what;
        std::function<void()> setup;
        const char *log;
    } cases[] = {
        {"no partitions listed",
         [] { kd::set_file("/proc/mtd", "dev:    size   erasesize  name\n"); },
         "scan partition failed\n"},
        {"no /proc/mtd", [] {}, "scan partition failed\n"},
        {"no firmware partition", [] { kd::add_mtd(1, "scrub", GEOMETRY); },
         "can not find partition 'firmware'\n"},
        {"geometry unreadable",
         [] {
             kd::add_mtd(FIRMWARE, "firmware", GEOMETRY);
             kd::fault_memgetinfo(FIRMWARE, EIO);
         },
         "can not get partition info\n"},
        {"header unreadable: every block bad",
         [] {
             kd::add_mtd(FIRMWARE, "firmware", GEOMETRY);
             for (uint32_t b = 0; b < BLOCKS; ++b)
                 kd::mark_bad(FIRMWARE, b);
         },
         "read mask from mtd failed len -1\n"},
    };
    for (const auto &c : cases) {
        // With no devices added, "/proc/mtd" does not exist in the simulated machine, which is all
        // the second case needs.
        kd::reset();
        kd::provide_dir("/2ndfile/");
        c.setup();
        EXPECT_EQ(verify(), -1) << c.what;
        EXPECT_EQ(kd::log_text(), c.log) << c.what;
        EXPECT_EQ(check.data, nullptr) << c.what;
        EXPECT_EQ(kd::open_descriptors(), 0u) << c.what;
    }
}

TEST_F(Verify, EveryAllocationFailureIsReportedAndReleasesAll) {
    const image im = make_image(BLOCK + 10, 0);
    store(im.data);
    ASSERT_EQ(verify(), 0); // the partition table's slots now exist
    kd::reset();
    kd::provide_dir("/2ndfile/");
    store(im.data);
    // Counted over a second run, when storage that outlives reset() is already there. The loop
    // below repeats this run and fails its allocations one at a time, so nth must not exceed this
    // number.
    const uint32_t before = kd::alloc_calls();
    ASSERT_EQ(verify(), 0);
    const uint32_t allocations = kd::alloc_calls() - before;

    const std::set<std::string> allowed = {"scan partition failed\n", "can not malloc space\n",
                                           "can not open 'firmware' partition for read\n"};
    std::multiset<std::string> seen;
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        kd::reset();
        kd::provide_dir("/2ndfile/");
        store(im.data);
        kd::fail_alloc(static_cast<int>(nth));
        EXPECT_EQ(verify(), -1) << "allocation " << nth;
        // Disarms the fault, so that it cannot hit an allocation made by the checks below.
        kd::fail_alloc(0);
        const std::string log = kd::log_text();
        EXPECT_EQ(allowed.count(log), 1u) << "allocation " << nth << ": " << log;
        seen.insert(log);
        EXPECT_EQ(check.data, nullptr);
        EXPECT_EQ(check.table, nullptr);
        EXPECT_EQ(kd::open_descriptors(), 0u) << "allocation " << nth;
    }
    // A multiset keeps repeats, which lets the test demand that two separate allocations end in
    // this message.
    EXPECT_EQ(seen.count("can not malloc space\n"), 2u) << "data and table buffer";
    EXPECT_GE(seen.count("can not open 'firmware' partition for read\n"), 1u);
}

} // namespace

namespace {

// The table buffer of a check, as the extraction reads it behind the header.
// With end, a terminating entry follows the entries, and then the entries of behind.
firmware_check table_check(uint32_t len, const std::vector<ptn_entry> &entries, bool end,
                           const std::vector<ptn_entry> &behind) {
    firmware_check c;
    c.page_size = PAGE;
    c.len = len;
    c.table.reset(static_cast<char *>(malloc(PAGE)));
    // A nonzero filler: bytes that no entry covers must not look like the zero name that ends a
    // table.
    memset(c.table.get(), 0xA5, PAGE);
    size_t at = 0;
    for (const ptn_entry &e : entries) {
        encode_ptn_entry(e, reinterpret_cast<unsigned char *>(c.table.get()) + at);
        at += PTN_ENTRY_SIZE;
    }
    if (end) {
        c.table[at] = 0;
        for (const ptn_entry &e : behind) {
            // Moves on before writing, so the first entry of behind lands in the slot after the
            // terminating one and does not overwrite its zero.
            at += PTN_ENTRY_SIZE;
            encode_ptn_entry(e, reinterpret_cast<unsigned char *>(c.table.get()) + at);
        }
    }
    return c;
}

ptn_entry entry_of(const char *name, uint32_t flags, int32_t offset, int32_t length) {
    ptn_entry e{};
    // Copies at most the 16 bytes of the field. A name of 16 characters fills it without a closing
    // zero, as "abcdefghijklmnop" does below.
    memcpy(e.name, name, strnlen(name, sizeof e.name));
    e.flags = flags;
    e.offset = offset;
    e.length = length;
    return e;
}

} // namespace

// Only what the walk unpacks must lie within the checked bytes: entries
// flagged compressed, up to the table's end; the walk reports a table
// without an end itself.
TEST_F(Verify, TheTablesFlaggedEntriesLieWithinTheCheckedBytes) {
    const uint32_t len = 1000; // bytes 12 up to 1012
    struct case_ {
        const char *what;
        std::vector<ptn_entry> entries;
        bool end;
        const char *log;
        std::vector<ptn_entry> behind = {};
    };
    // The limit is exclusive: 1011 + 1 = 1012 still fits, 1000 + 13 = 1013 does not. Entries are
    // 28 bytes, so the second one sits at 12 + 28 = 40. A page less the header leaves 500 bytes,
    // room for 17 whole entries (476), and the last case fills them all without an end.
    const case_ cases[] = {
        {"the last checked byte", {entry_of("system", PTN_FLAG_COMPRESSED, 1011, 1)}, true, ""},
        {"unflagged entries anywhere",
         {entry_of("a", 0, 5000, 10), entry_of("b", PTN_FLAG_CLEAR, -1, 10)},
         true,
         ""},
        {"a flagged entry behind the end",
         {},
         true,
         "",
         {entry_of("system", PTN_FLAG_COMPRESSED, 5000, 10)}},
        {"one byte past len",
         {entry_of("system", PTN_FLAG_COMPRESSED, 1000, 13)},
         true,
         "entry 'system' lies outside the checked bytes 12 to 1012: entry at 12, payload at "
         "1000, 13 bytes\n"},
        {"the second of two",
         {entry_of("modem", PTN_FLAG_COMPRESSED, 100, 10),
          entry_of("abcdefghijklmnop", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, 2000, 10)},
         false,
         "entry 'abcdefghijklmnop' lies outside the checked bytes 12 to 1012: entry at 40, "
         "payload at 2000, 10 bytes\n"},
        {"no end in the page", std::vector<ptn_entry>(17, entry_of("e", 0, 0, 0)), false, ""},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        const firmware_check check_of = table_check(len, c.entries, c.end, c.behind);
        // An empty expected log stands for success: the check must say nothing when it returns 0.
        EXPECT_EQ(check_table_covered(check_of), c.log[0] == '\0' ? 0 : -1);
        EXPECT_EQ(kd::log_text(), c.log);
    }
}
