// The signature block's layout, and the device's policy over the machine's "/etc/upgrader":
// which key files and product names it takes, and its verdict over the bytes of an image.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image/image.h"
#include "image/signature.h"
#include "image/trust.h"
#include "kdouble/kdouble.h"
#include "process/uplog.h"
#include "signing.h"
#include "stored_floor_double.h"

namespace {

// The bytes come out by shifting, least significant first, so the result is the same whatever the
// host's own byte order is. For 100 the four bytes are 64 00 00 00, which is why the layout cases
// below can turn a len of 100 into 99 or 101 by replacing one byte.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// An image of exactly its 12 + len bytes: header and a pattern.
std::string plain_image(uint32_t len) {
    // Three words of four bytes make the 12-byte header. The middle one is a fixed number that is
    // not computed from the payload, and images built here still get a passing verdict, so the
    // signature check must not depend on that field matching the payload.
    std::string bytes = le32(IMAGE_MASK) + le32(0x1234abcd) + le32(len);
    // The payload runs 3, 10, 17 and so on modulo 256. Since 7 is odd the pattern repeats only
    // after 256 bytes, so bytes dropped or moved by less than that change the digest. It is also
    // the same on each run, and a len of 0 gives the header alone.
    for (uint32_t i = 0; i < len; ++i)
        bytes.push_back(static_cast<char>(i * 7 + 3));
    return bytes;
}

// The pointer looks into the string and owns nothing. It may be taken from a temporary, as in
// u(sha256_of(image)), only when it is used within the same full expression.
const unsigned char *u(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// ---- the block's layout ------------------------------------------------------------------

TEST(SignatureBlock, EncodesEveryFieldOfBothVersionsLittleEndianAtItsOffset) {
    struct case_ {
        const char *what;
        uint16_t version;
        uint32_t block_size, security_version;
        // Written as a plain number rather than taken from the constants, so that a changed
        // constant shows up here. The sum is 16 bytes of head, 8 of key id, 64 of compatible and
        // 32 of digest, which is 120, then 4 for the security version in version 2 alone, then 64
        // of signature: 184 or 188.
        size_t size;
        // Built with an explicit length of 16, because the zero bytes in it would end a plain C
        // string early. The byte at offset 8 is the block size: b8 is 184 and bc is 188.
        std::string head;     // magic, version, algorithm, block size, len
        // These literals hold no zero byte, so they need no explicit length. 0x0a0b0c0d has four
        // different bytes, which makes a wrong byte order visible as something other than 0d 0c 0b
        // 0a.
        std::string security; // bytes 120 to 123 in version 2, "" in version 1
    } cases[] = {
        {"version 1", SIGNATURE_VERSION_1, SIGNATURE_V1_BLOCK_SIZE, 0, 184,
         std::string("UPSB\x01\x00\x01\x00\xb8\x00\x00\x00\x04\x03\x02\x01", 16), ""},
        {"version 2", SIGNATURE_VERSION_2, SIGNATURE_V2_BLOCK_SIZE, 0x0a0b0c0d, 188,
         std::string("UPSB\x02\x00\x01\x00\xbc\x00\x00\x00\x04\x03\x02\x01", 16),
         "\x0d\x0c\x0b\x0a"},
        {"version 2, the highest security version", SIGNATURE_VERSION_2, SIGNATURE_V2_BLOCK_SIZE,
         0xffffffff, 188, std::string("UPSB\x02\x00\x01\x00\xbc\x00\x00\x00\x04\x03\x02\x01", 16),
         "\xff\xff\xff\xff"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed before the fields are set, because only three bytes of compatible are written
        // below. The 61 bytes behind them have to be zero both for the decoder, which refuses a
        // name that is not zero-padded, and for the comparison at the end.
        signature_block b{};
        b.magic = SIGNATURE_MAGIC;
        b.version = c.version;
        b.algorithm = SIGNATURE_ED25519;
        b.block_size = c.block_size;
        // Four different bytes, expected as 04 03 02 01 at offset 12. The same number has to be
        // handed to the decoder below as the image's len, or it would report a len fault instead
        // of none.
        b.len = 0x01020304;
        for (size_t i = 0; i < SIGNATURE_KEY_ID_SIZE; ++i)
            b.key_id[i] = static_cast<unsigned char>(0xA0 + i);
        memcpy(b.compatible, "lab", 3);
        for (size_t i = 0; i < SIGNATURE_DIGEST_SIZE; ++i)
            b.digest[i] = static_cast<unsigned char>(i);
        // In version 1 this is 0 and has no place in the encoded bytes. The round trip still
        // compares it, so the decoded block must hold 0 there as well.
        b.security_version = c.security_version;
        for (size_t i = 0; i < SIGNATURE_SIG_SIZE; ++i)
            b.signature[i] = static_cast<unsigned char>(0xFF - i);
        // One byte longer than the largest block, so there is room for the marker behind the block
        // in either version. The marker has to be set before the encoder runs, otherwise it could
        // not show an overrun.
        unsigned char bytes[SIGNATURE_BLOCK_MAX + 1];
        bytes[c.size] = 0x5a;
        // An ASSERT, since the buffer is not initialised: with fewer bytes written, the
        // comparisons below would read bytes that nobody set.
        ASSERT_EQ(encode_signature_block(b, bytes), c.size);
        EXPECT_EQ(bytes[c.size], 0x5a); // nothing written past the block
        EXPECT_EQ(signature_block_size(c.version), c.size);

        const std::string got(reinterpret_cast<char *>(bytes), c.size);
        EXPECT_EQ(got.substr(0, 16), c.head);
        EXPECT_EQ(got.substr(16, 8), "\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7");
        EXPECT_EQ(got.substr(24, 64), std::string("lab") + std::string(61, '\0'));
        // The digest covers offsets 88 to 119 and was filled with its own index, so its last byte
        // must be 31. A digest moved by one byte would show a different number here.
        EXPECT_EQ(static_cast<unsigned char>(got[88 + 31]), 31);
        // For version 1 this compares two empty strings and so holds whatever the bytes are. The
        // offset of the signature just below is what shows that version 1 leaves no gap.
        EXPECT_EQ(got.substr(120, c.security.size()), c.security);
        // 120 in version 1 and 124 in version 2. The signature's 64 bytes count down from 0xFF to
        // 0xC0, so checking the first and the last of them pins both its ends, the last at offset
        // 183 or 187.
        const size_t sig = 120 + c.security.size();
        EXPECT_EQ(static_cast<unsigned char>(got[sig]), 0xFF);
        EXPECT_EQ(static_cast<unsigned char>(got[sig + 63]), 0xFF - 63);

        signature_block back{};
        // The block is decoded from exactly its own size. One byte less or more would be a cut or
        // trailing fault, as the cases of the fault test show.
        ASSERT_EQ(decode_signature_block(bytes, c.size, 0x01020304, &back), signature_fault::none);
        // The whole struct is compared, which also covers the parts not checked byte by byte
        // above, such as the middle of the digest and of the signature. Both structs start zeroed
        // for this.
        EXPECT_EQ(memcmp(&back, &b, sizeof b), 0);
    }
}

// What a reader of a stored image takes as the block out of the bytes behind it: the block's
// own size for a known version, all it read otherwise.
TEST(SignatureBlock, ExtentBehindAStoredImage) {
    test_key key;
    const std::string image = plain_image(100);
    const std::string v1 = signature_block_for(image, key);
    const std::string v2 = signature_block_for(image, key, "", security_version(7));
    // As long as a version 2 block, the larger of the two. Bytes of 0xff carry no magic, so no
    // version can be read from them and the extent is whatever was read.
    const std::string erased(188, '\xff');
    struct case_ {
        const char *what;
        std::string bytes;
        // The smaller of what was read and the block's own size when the version is known. A
        // version 1 block with 4 bytes of padding is 188 bytes read and 184 taken; version 2 with
        // erased bytes is 376 read and 188 taken; version 2 cut to 186 stays 186. With version 3,
        // or with the magic alone, the whole input counts.
        size_t extent;
    } cases[] = {
        {"a version 1 block and padding", v1 + std::string(4, '\0'), 184},
        {"a version 2 block", v2, 188},
        {"a version 2 block and erased bytes", v2 + erased, 188},
        {"a version 2 block cut by the partition's end", v2.substr(0, 186), 186},
        {"erased bytes", erased, 188},
        {"an unknown version", std::string(v2).replace(4, 1, "\x03"), 188},
        {"the magic alone", "UPSB", 4},
        {"nothing", "", 0},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(signature_block_extent(u(c.bytes), c.bytes.size()), c.extent);
    }
}

// Where a change breaks two things at once, the expected fault tells which test comes first. An
// unknown version cut to 50 bytes is a version fault and not a cut one. A version 1 block
// relabelled as version 2 is first cut, 184 of 188 bytes; with 4 more bytes it gets past that and
// fails on its block size of 184. Reordering the decoder's tests therefore changes results here.
TEST(SignatureBlock, FaultsInTheOrderTheyAreTested) {
    test_key key;
    const std::string image = plain_image(100);
    // Version 1 with a product name, over an image of len 100. The cases edit it by offset:
    // version at 4, algorithm at 6, block size at 8, len at 12 and compatible at 24.
    const std::string good = signature_block_for(image, key, "lab");
    // The version 2 block's own cases take it in place of the version 1 block they are given.
    const std::string good2 = signature_block_for(image, key, "lab", security_version(5));
    struct case_ {
        const char *what;
        // Takes the version 1 block by value and returns the bytes to decode, so a case may edit
        // its argument freely. The version 2 cases ignore the argument and edit a copy of good2,
        // because good2 is captured by reference and later cases still need it whole.
        std::function<std::string(std::string)> change;
        signature_fault fault;
        // The description's exact text. When too little was read to know the version, the size
        // named is that of version 1: 3 bytes of magic give "3 of 184 bytes", and so do 5 bytes,
        // which end inside the version field.
        const char *found;
    } cases[] = {
        {"version 2", [&](std::string) { return good2; }, signature_fault::none, "a sound block"},
        {"version 2, one byte short", [&](std::string) { return good2.substr(0, 187); },
         signature_fault::cut, "187 of 188 bytes"},
        {"version 2, one byte more", [&](std::string) { return good2 + "z"; },
         signature_fault::trailing, "1 bytes after the block"},
        {"version 2 with version 1's size",
         [&](std::string) { return std::string(good2).replace(8, 1, "\xb8"); },
         signature_fault::block_size, "block size 184"},
        {"version 2, algorithm 0",
         [&](std::string) { return std::string(good2).replace(6, 1, std::string(1, '\0')); },
         signature_fault::algorithm, "algorithm 0"},
        {"version 2, another len",
         [&](std::string) { return std::string(good2).replace(12, 1, "\x63"); },
         signature_fault::len, "len 99 for an image of len 100"},
        {"nothing", [](std::string) { return std::string(); }, signature_fault::missing, "0 bytes"},
        {"erased bytes", [](std::string b) { return std::string(b.size(), '\xff'); },
         signature_fault::missing, "magic ffffffff"},
        {"zero padding", [](std::string b) { return std::string(b.size(), '\0'); },
         signature_fault::missing, "magic 0"},
        {"two bytes unlike the magic", [](std::string) { return std::string("UQ"); },
         signature_fault::missing, "2 bytes"},
        {"three bytes of the magic", [](std::string b) { return b.substr(0, 3); },
         signature_fault::cut, "3 of 184 bytes"},
        {"one byte short", [](std::string b) { return b.substr(0, 183); }, signature_fault::cut,
         "183 of 184 bytes"},
        {"version 0", [](std::string b) { return b.replace(4, 1, std::string(1, '\0')); },
         signature_fault::version, "version 0"},
        {"version 3", [](std::string b) { return b.replace(4, 1, "\x03"); },
         signature_fault::version, "version 3"},
        {"version 257", [](std::string b) { return b.replace(4, 2, "\x01\x01"); },
         signature_fault::version, "version 257"},
        {"an unknown version, cut short",
         [](std::string b) { return b.replace(4, 1, "\x09").substr(0, 50); },
         signature_fault::version, "version 9"},
        {"the version's first byte alone", [](std::string b) { return b.substr(0, 5); },
         signature_fault::cut, "5 of 184 bytes"},
        {"version 1 with version 2's size", [](std::string b) { return b.replace(8, 1, "\xbc"); },
         signature_fault::block_size, "block size 188"},
        {"version 2 with version 1's bytes", [](std::string b) { return b.replace(4, 1, "\x02"); },
         signature_fault::cut, "184 of 188 bytes"},
        {"version 2 with version 1's bytes and 4 more",
         [](std::string b) { return b.replace(4, 1, "\x02") + "abcd"; },
         signature_fault::block_size, "block size 184"},
        {"algorithm 3", [](std::string b) { return b.replace(6, 1, "\x03"); },
         signature_fault::algorithm, "algorithm 3"},
        {"block size 200", [](std::string b) { return b.replace(8, 1, "\xc8"); },
         signature_fault::block_size, "block size 200"},
        {"another len", [](std::string b) { return b.replace(12, 1, "\x65"); },
         signature_fault::len, "len 101 for an image of len 100"},
        {"compatible without its zero",
         [](std::string b) { return b.replace(24, 64, std::string(64, 'x')); },
         signature_fault::compatible, "compatible string not zero-padded"},
        {"bytes behind the compatible's zero", [](std::string b) { return b.replace(80, 1, "y"); },
         signature_fault::compatible, "compatible string not zero-padded"},
        {"one byte more", [](std::string b) { return b + "z"; }, signature_fault::trailing,
         "1 bytes after the block"},
        {"a page more", [](std::string b) { return b + std::string(2048, '\0'); },
         signature_fault::trailing, "2048 bytes after the block"},
        {"version 1 and the 4 bytes of a security version",
         [](std::string b) { return b + std::string("\x05\0\0\0", 4); }, signature_fault::trailing,
         "4 bytes after the block"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.change(good);
        signature_block b{};
        // The 100 is the len the image's header gives. The block's own len is compared with it, so
        // a byte of 0x65 at offset 12 gives "len 101 for an image of len 100".
        const signature_fault fault = decode_signature_block(u(bytes), bytes.size(), 100, &b);
        EXPECT_EQ(fault, c.fault);
        char text[96];
        // Given the same bytes and the same image len as the decoder, since the fault alone does
        // not carry the numbers that the text names.
        describe_signature_fault(fault, u(bytes), bytes.size(), 100, text, sizeof text);
        EXPECT_STREQ(text, c.found);
    }
}

// ---- the policy and the verdict ----------------------------------------------------------

class Policy : public kd::machine {
  protected:
    // Runs more than once in a test: the tests with case tables call kd::reset() and then this for
    // each case. Whatever a case needs from a fresh device has to be set up here, and a case's own
    // settings have to come after the call.
    void SetUp() override {
        kd::machine::SetUp();
        kd::provide_dir("/2ndfile/");
        // The machine lists no partitions: a device that never recorded a floor.
        stored_floor_double::reset();
        // Status 0 and floor 0: the read succeeds and the stored floor holds nothing back. With
        // status -1 loading a policy that has keys would fail, as the test of the effective floor
        // shows.
        stored_floor_double::answer_read(0, 0);
    }
    // The record itself again for the tests after this one.
    void TearDown() override {
        stored_floor_double::reset();
        kd::machine::TearDown();
    }

    // Loads the policy and, when it loads, feeds the input in uneven chunks and asks for the
    // verdict. The log of both in log.
    void check(const std::string &input, int *loaded, int *verdict, bool *checking) {
        // The log grows over the whole test, so its length is noted first and only what comes
        // after it is kept. Several checks may then follow each other in one case, each with its
        // own lines.
        const size_t mark = kd::log_text().size();
        // Releases the policy when this method returns. The callers count open descriptors after
        // that, so the count covers the release as well as the loading.
        image_trust_guard trust;
        *loaded = load_image_trust(&trust.trust);
        *checking = trust.trust != nullptr;
        *verdict = -2;
        // When loading fails nothing is fed and the verdict stays at -2, a value the check's own
        // results of 0 and -1 do not use. When loading succeeds without keys the trust pointer is
        // null, and the three calls below still run with it; the cases without keys expect verdict
        // 0 from that.
        if (*loaded == 0) {
            // Read from the input's own header, so an input must hold at least its 12 header
            // bytes.
            const uint32_t len = decode_image_header(u(input)).len;
            begin_image_check(trust.trust, len);
            // The first two steps split the 12-byte header, and the single byte tests the smallest
            // feed. For 3196 bytes, an image of 3012 and a block of 184, two rounds of 1346 bytes
            // end at 2692, then 7 and 5 lead to 2704, and the last feed of 492 bytes holds the end
            // of the payload together with the whole block.
            const size_t steps[] = {7, 5, 1000, 1, 333};
            for (size_t at = 0, i = 0; at < input.size(); ++i) {
                // Cut to what is left, so the last step does not run past the input.
                const size_t n = std::min(steps[i % 5], input.size() - at);
                feed_image_check(trust.trust, input.data() + at, n);
                at += n;
            }
            *verdict = finish_image_check(trust.trust);
        }
        // Taken while the policy is still held, so anything logged on its release would not be in
        // it.
        log = kd::log_text().substr(mark);
    }

    // Only the lines of the latest check; another call replaces them.
    std::string log;
};

TEST_F(Policy, VerdictOverEveryKindOfImage) {
    test_key a, b;
    const std::string image = plain_image(3000);
    std::string changed = image;
    // Offset 2000 lies in the payload, behind the 12 header bytes. The length is unchanged, so the
    // block is still found at offset 3012 and the digest is the only thing that no longer fits.
    changed[2000] ^= 1;
    const std::string block = signature_block_for(image, a, "lab");
    std::string relabelled = block;
    // Writes over the five bytes "lab" and two zeros at the start of compatible. The block keeps
    // its size and its zero padding, and the digest still fits the image, so the check gets as far
    // as the signature and fails there.
    relabelled.replace(24, 5, "other");
    // A lambda called on the spot, so the text buffer stays local: 64 hex digits for 32 bytes, and
    // one for the ending zero.
    const std::string digest_a = [&] {
        char text[2 * SIGNATURE_DIGEST_SIZE + 1];
        hex_text(u(sha256_of(image)), SIGNATURE_DIGEST_SIZE, text);
        return std::string(text);
    }();
    // The refusal names the digest of what was fed first and the signed one second, so the
    // expected line needs both.
    const std::string digest_changed = [&] {
        char text[2 * SIGNATURE_DIGEST_SIZE + 1];
        hex_text(u(sha256_of(changed)), SIGNATURE_DIGEST_SIZE, text);
        return std::string(text);
    }();
    struct case_ {
        const char *what;
        // File name in the key folder and the key to put there. The pointers refer to the two keys
        // above, which outlive the table.
        std::vector<std::pair<std::string, const test_key *>> keys;
        const char *compatible; // the file's content, null for none
        std::string input;
        int verdict;
        // Compared whole, so a second line or a differently worded one fails the case. A refused
        // image is expected to leave one line that names the reason, and a passing one names the
        // key that verified it.
        std::string logged;
    } cases[] = {
        {"signed by the key",
         {{"a.pem", &a}},
         nullptr,
         image + block,
         0,
         "signature ok, key " + a.id + "\n"},
        {"two keys, signed by the second",
         {{"a.pem", &a}, {"b.pem", &b}},
         nullptr,
         signed_image(image, b),
         0,
         "signature ok, key " + b.id + "\n"},
        {"the device's product",
         {{"a.pem", &a}},
         "lab\n",
         image + block,
         0,
         "signature ok, key " + a.id + "\n"},
        {"the product's line without its end",
         {{"a.pem", &a}},
         "lab",
         image + block,
         0,
         "signature ok, key " + a.id + "\n"},
        {"unsigned",
         {{"a.pem", &a}},
         nullptr,
         image,
         -1,
         "no signature block at offset 3012: 0 bytes\n"},
        {"signed by a key not installed",
         {{"a.pem", &a}},
         nullptr,
         signed_image(image, b),
         -1,
         "signature key " + b.id + " not installed\n"},
        {"payload changed after signing",
         {{"a.pem", &a}},
         nullptr,
         changed + block,
         -1,
         "image digest " + digest_changed + " differs from the signed " + digest_a + "\n"},
        {"block changed after signing",
         {{"a.pem", &a}},
         nullptr,
         image + relabelled,
         -1,
         "signature by key " + a.id + " does not verify\n"},
        {"another product",
         {{"a.pem", &a}},
         "other\n",
         image + block,
         -1,
         "image for product 'lab', this device is 'other'\n"},
        {"a product name in UTF-8, shown as it is",
         {{"a.pem", &a}},
         "l\xc3\xa4"
         "b\n",
         image + block,
         -1,
         "image for product 'lab', this device is 'l\xc3\xa4"
         "b'\n"},
        {"an image's product name with a carriage return, shown escaped",
         {{"a.pem", &a}},
         "lab\n",
         image + signature_block_for(image, a, "lab\r"),
         -1,
         "image for product 'lab\\r', this device is 'lab'\n"},
        {"no product named in the block",
         {{"a.pem", &a}},
         "lab\n",
         signed_image(image, a),
         -1,
         "image for product '', this device is 'lab'\n"},
        {"block cut",
         {{"a.pem", &a}},
         nullptr,
         image + block.substr(0, 100),
         -1,
         "signature block cut short: 100 of 184 bytes\n"},
        {"input after the block",
         {{"a.pem", &a}},
         nullptr,
         image + block + "more",
         -1,
         "input goes on after the signature block: 4 bytes after the block\n"},
        {"another version",
         {{"a.pem", &a}},
         nullptr,
         image + signature_block_for(image, a, "", [](signature_block &s) { s.version = 3; }),
         -1,
         "signature block malformed: version 3\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        // The table shares one test, so gtest's own set-up runs only once. Without a fresh machine
        // here, b.pem or a product name from an earlier case would still be installed and could
        // turn a refusal into a pass or the other way round.
        kd::reset();
        SetUp();
        for (const auto &[name, key] : c.keys)
            install_key(name, *key);
        // Null means that no file is made, which differs from an empty file: without the file a
        // block for 'lab' passes on any device, while an empty one is refused by the test of
        // product names below.
        if (c.compatible != nullptr)
            put_policy_file("compatible", c.compatible);
        int loaded = 0, verdict = 0;
        bool checking = false;
        check(c.input, &loaded, &verdict, &checking);
        EXPECT_EQ(loaded, 0);
        EXPECT_TRUE(checking);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(log, c.logged);
        // Counted after the check has released its policy. The refused cases are included, so an
        // error path that leaves a file open is seen here.
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// What a root file system's builder or a local user can leave in the policy's place: planted
// is given the host folder behind "/etc/upgrader" (filled as the case's files say) and a
// folder of uid 1000's own outside it.
using plant = std::function<void(const std::string &policy, const std::string &users)>;

void make_link(const std::string &target, const std::string &link) {
    // ASSERT leaves only this function, not the test that called it. A caller goes on after a
    // failed link, though the test is already marked as failed.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The folder replaced by a link to a copy of it in the user's folder.
void link_to_users_copy(const std::string &folder, const std::string &users) {
    const std::string copy = users + "/" + std::filesystem::path(folder).filename().string();
    // The folder is moved, not duplicated, which frees its name for the link and keeps the owner
    // and mode of what is inside. The content stays sound, so a refusal can only come from the
    // link itself.
    std::filesystem::rename(folder, copy);
    make_link(copy, folder);
}

void give_to_user(const std::string &path) {
    // Only a privileged process can give a file away, so the cases that use this are marked
    // needs_root and are left out for other users. The mode is not touched, which leaves the owner
    // as the one thing wrong.
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0) << path;
}

void add_mode(const std::string &path, std::filesystem::perms bits) {
    // Adds the bits to those already there. Replacing the mode instead could take away the read
    // permission and bring a different refusal from the one expected.
    std::filesystem::permissions(path, bits, std::filesystem::perm_options::add);
}

TEST_F(Policy, KeyFilesAndProductNamesTheDeviceTakesOrRefusesEverythingFor) {
    test_key a;
    // A sound public key of another algorithm. It shows that a key file is refused for its kind
    // and not only for being unreadable as PEM.
    EVP_PKEY *ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(ec, nullptr);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec);
    char *data = nullptr;
    const std::string ec_pem(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
    BIO_free(bio);
    EVP_PKEY_free(ec);
    const std::string image = plain_image(100);
    // One input for the whole table: signed by key a, for product 'lab', with a version 1 block.
    // Where a policy loads, this image should pass, so the cases differ only in what the device
    // holds.
    const std::string input = signed_image(image, a, "lab");
    const std::string ok = "signature ok, key " + a.id + "\n";
    const std::string not_a_key = "' is not an ed25519 public key\n";
    const std::string no_key =
        "key folder '/etc/upgrader/keys' holds no *.pem key, every image refused\n";
    // Ends with an open quote. A case adds the file's content as it is shown escaped, then the
    // closing quote and the line end; the two lines "lab" and "other" become lab\nother\n in the
    // log, on a single line.
    const std::string no_name =
        "'/etc/upgrader/compatible' holds no product name of 1 to 63 bytes on one line: '";
    const std::string control =
        "'/etc/upgrader/compatible' holds a product name with a control character: '";
    const auto perms = [](unsigned bits) { return std::filesystem::perms(bits); };
    struct case_ {
        const char *what;
        // Pairs of name and content. An empty name stands for the policy folder itself and a name
        // with a slash at its end for an empty folder; with no pairs at all, not even the policy
        // folder is made.
        std::vector<std::pair<std::string, std::string>> files; // under /etc/upgrader
        int loaded;
        // Together with loaded this tells three devices apart: 0 and false has no keys and takes
        // any image, 0 and true checks signatures, -1 and false refuses everything.
        bool checking;
        std::string logged;
        plant planted = nullptr;
        bool needs_root = false; // only root can give a file to another user
    } cases[] = {
        // A device without keys, seen from folders no one else can change.
        {"no policy folder", {}, 0, false, ""},
        {"no key folder", {{"", ""}}, 0, false, ""},
        {"a product name without keys", {{"compatible", "lab\n"}}, 0, false, ""},
        // A key folder that holds no key: the device does not open up to every image.
        {"an empty key folder", {{"keys/", ""}}, -1, false, no_key},
        {"only release.PEM", {{"keys/release.PEM", a.public_pem}}, -1, false, no_key},
        {"only release.pub", {{"keys/release.pub", a.public_pem}}, -1, false, no_key},
        {"only .release.pem", {{"keys/.release.pem", a.public_pem}}, -1, false, no_key},
        {"only files of other names",
         {{"keys/README", "x"}, {"keys/.pem", "x"}, {"keys/release.pem.old", a.public_pem}},
         -1,
         false,
         no_key},
        {"a key beside misnamed ones",
         {{"keys/a.pem", a.public_pem},
          {"keys/a.pem.old", "x"},
          {"keys/.b.pem", "x"},
          {"keys/release.PEM", "x"}},
         0,
         true,
         ok},
        {"a key and the product name",
         {{"keys/a.pem", a.public_pem}, {"compatible", "lab\n"}},
         0,
         true,
         ok},
        // Key files that are not keys.
        {"garbage",
         {{"keys/bad.pem", "garbage\n"}},
         -1,
         false,
         "key file '/etc/upgrader/keys/bad.pem" + not_a_key},
        {"an empty file",
         {{"keys/a.pem", a.public_pem}, {"keys/empty.pem", ""}},
         -1,
         false,
         "key file '/etc/upgrader/keys/empty.pem" + not_a_key},
        {"a private key",
         {{"keys/a.pem", a.private_pem}},
         -1,
         false,
         "key file '/etc/upgrader/keys/a.pem" + not_a_key},
        {"another algorithm's key",
         {{"keys/ec.pem", ec_pem}},
         -1,
         false,
         "key file '/etc/upgrader/keys/ec.pem" + not_a_key},
        {"a key padded past what a key file holds",
         {{"keys/a.pem", a.public_pem + std::string(5000, '\n')}},
         -1,
         false,
         "key file '/etc/upgrader/keys/a.pem" + not_a_key},
        {"a name with a line end in it",
         {{"keys/a\r\nsignature ok.pem", "x"}},
         -1,
         false,
         "key file '/etc/upgrader/keys/a\\r\\nsignature ok.pem" + not_a_key},
        {"a folder named like a key",
         {{"keys/dir.pem/x", ""}},
         -1,
         false,
         "'/etc/upgrader/keys/dir.pem' is not a file, not trusted\n"},
        {"a FIFO named like a key",
         {{"keys/", ""}},
         -1,
         false,
         "'/etc/upgrader/keys/fifo.pem' is not a file, not trusted\n",
         [](const std::string &policy, const std::string &) {
             // Opening a FIFO for reading normally waits for a writer, and none comes here. The
             // case thus also shows that the policy's loading does not hang on such a file.
             ASSERT_EQ(::mkfifo((policy + "/keys/fifo.pem").c_str(), 0644), 0);
         }},
        {"keys that is not a folder",
         {{"keys", "x"}},
         -1,
         false,
         "'/etc/upgrader/keys' is not a folder, not trusted\n"},
        // Links, wherever they point.
        {"a key file linked into a user's folder",
         {{"keys/", ""}},
         -1,
         false,
         "'/etc/upgrader/keys/release.pem' is a link, not trusted\n",
         [&](const std::string &policy, const std::string &users) {
             std::ofstream(users + "/release.pem") << a.public_pem;
             // The target is a real key with its full content. Reading through the link would find
             // nothing wrong, so the refusal has to come from looking at the link itself.
             make_link(users + "/release.pem", policy + "/keys/release.pem");
         }},
        {"a key file linked to a root key beside it",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys/b.pem' is a link, not trusted\n",
         [](const std::string &policy, const std::string &) {
             // The target is relative and resolves inside the key folder, to a file the device
             // accepts under its own name. Even then a link is refused.
             make_link("a.pem", policy + "/keys/b.pem");
         }},
        {"a dangling link named like a key",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys/gone.pem' is a link, not trusted\n",
         [](const std::string &policy, const std::string &) {
             // The expected line speaks of a link and not of a missing file, so the link has to be
             // recognised before its target is looked up.
             make_link("/nonexistent/gone.pem", policy + "/keys/gone.pem");
         }},
        {"the key folder a link into a user's folder",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys' is a link, not trusted\n",
         [](const std::string &policy, const std::string &users) {
             link_to_users_copy(policy + "/keys", users);
         }},
        {"/etc/upgrader a link",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader' is a link, not trusted\n",
         [](const std::string &policy, const std::string &users) {
             link_to_users_copy(policy, users);
         }},
        {"the product name a link",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/compatible' is a link, not trusted\n",
         [](const std::string &policy, const std::string &users) {
             std::ofstream(users + "/compatible") << "lab\n";
             make_link(users + "/compatible", policy + "/compatible");
         }},
        // Files and folders another user can write.
        {"a group-writable key file",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys/a.pem' is writable by others, not trusted\n",
         [&](const std::string &policy, const std::string &) {
             add_mode(policy + "/keys/a.pem", perms(020));
         }},
        {"a world-writable key file beside a sound one",
         {{"keys/a.pem", a.public_pem}, {"keys/b.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys/b.pem' is writable by others, not trusted\n",
         [&](const std::string &policy, const std::string &) {
             // Both files hold the same key and a.pem is in order. A single writable key file
             // still refuses every image rather than being passed over.
             add_mode(policy + "/keys/b.pem", perms(002));
         }},
        {"a group-writable key folder",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys' is writable by others, not trusted\n",
         [&](const std::string &policy, const std::string &) {
             add_mode(policy + "/keys", perms(020));
         }},
        {"a world-writable key folder with the sticky bit",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys' is writable by others, not trusted\n",
         [&](const std::string &policy, const std::string &) {
             // The sticky bit keeps users from removing or renaming each other's files in the
             // folder, but not from adding new ones. Another user could still drop a key in, so
             // the bit makes no difference to the refusal.
             add_mode(policy + "/keys", perms(01002));
         }},
        {"a group-writable /etc/upgrader without keys",
         {{"", ""}},
         -1,
         false,
         "'/etc/upgrader' is writable by others, not trusted\n",
         [&](const std::string &policy, const std::string &) { add_mode(policy, perms(020)); }},
        {"a writable product name file",
         {{"keys/a.pem", a.public_pem}, {"compatible", "lab\n"}},
         -1,
         false,
         "'/etc/upgrader/compatible' is writable by others, not trusted\n",
         [&](const std::string &policy, const std::string &) {
             add_mode(policy + "/compatible", perms(022));
         }},
        {"a key file owned by uid 1000",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys/a.pem' is not root's, not trusted\n",
         [](const std::string &policy, const std::string &) {
             give_to_user(policy + "/keys/a.pem");
         },
         true},
        {"the key folder owned by uid 1000",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader/keys' is not root's, not trusted\n",
         [](const std::string &policy, const std::string &) { give_to_user(policy + "/keys"); },
         true},
        {"an empty key folder owned by uid 1000",
         {{"keys/", ""}},
         -1,
         false,
         "'/etc/upgrader/keys' is not root's, not trusted\n",
         [](const std::string &policy, const std::string &) { give_to_user(policy + "/keys"); },
         true},
        {"/etc/upgrader owned by uid 1000",
         {{"keys/a.pem", a.public_pem}},
         -1,
         false,
         "'/etc/upgrader' is not root's, not trusted\n",
         [](const std::string &policy, const std::string &) { give_to_user(policy); },
         true},
        {"the product name owned by uid 1000",
         {{"keys/a.pem", a.public_pem}, {"compatible", "lab\n"}},
         -1,
         false,
         "'/etc/upgrader/compatible' is not root's, not trusted\n",
         [](const std::string &policy, const std::string &) {
             give_to_user(policy + "/compatible");
         },
         true},
        // The product name, its bytes shown escaped.
        {"a Windows line end",
         {{"keys/a.pem", a.public_pem}, {"compatible", "lab\r\n"}},
         -1,
         false,
         control + "lab\\r\\n'\n"},
        {"a carriage return without a line feed",
         {{"keys/a.pem", a.public_pem}, {"compatible", "lab\r"}},
         -1,
         false,
         control + "lab\\r'\n"},
        {"a tab and an escape",
         {{"keys/a.pem", a.public_pem}, {"compatible", "l\tb\x1b[2J\n"}},
         -1,
         false,
         control + "l\\tb\\x1b[2J\\n'\n"},
        {"an empty product name",
         {{"keys/a.pem", a.public_pem}, {"compatible", "\n"}},
         -1,
         false,
         no_name + "\\n'\n"},
        {"two lines",
         {{"keys/a.pem", a.public_pem}, {"compatible", "lab\nother\n"}},
         -1,
         false,
         no_name + "lab\\nother\\n'\n"},
        {"a name with a zero byte",
         {{"keys/a.pem", a.public_pem}, {"compatible", std::string("la\0b\n", 5)}},
         -1,
         false,
         control + "la\\x00b\\n'\n"},
        {"a name of 64 bytes",
         {{"keys/a.pem", a.public_pem}, {"compatible", std::string(64, 'n')}},
         -1,
         false,
         no_name + std::string(64, 'n') + "'\n"},
        {"a folder for a product name",
         {{"keys/a.pem", a.public_pem}, {"compatible/x", ""}},
         -1,
         false,
         "'/etc/upgrader/compatible' is not a file, not trusted\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue; // shown on the lab device (signed-images)
        kd::reset();
        SetUp();
        const std::string users = kd::provide_dir("/home/user/");
        for (const auto &[name, content] : c.files) {
            // The test for an empty name has to come first, since back() must not be called on an
            // empty string. "keys/" becomes the folder "keys", and a name such as "keys/dir.pem/x"
            // goes to the file branch and brings its folders along.
            if (name.empty() || name.back() == '/')
                put_policy_folder(name.empty() ? "" : name.substr(0, name.size() - 1));
            else
                put_policy_file(name, content);
        }
        // Runs after the files are in place, because most of these steps change or move something
        // already there. The host folder is asked for only when a case plants something, so "no
        // policy folder" stays without one.
        if (c.planted)
            c.planted(kd::provide_dir("/etc/upgrader/"), users);
        int loaded = 0, verdict = 0;
        bool checking = false;
        check(input, &loaded, &verdict, &checking);
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(checking, c.checking);
        // The input is sound for each policy that loads, so only two results are possible: 0, or
        // the -2 that stands for a check never begun.
        EXPECT_EQ(verdict, c.loaded == 0 ? 0 : -2);
        EXPECT_EQ(log, c.logged);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// The floor file's forms: each sound one gives the built-in floor (an image at it passes, one
// below is refused with its line, an old block counts as 0), each other one refuses every image
// with one line. Without keys it is not read at all.
TEST_F(Policy, FloorFileFormsTheDeviceTakesOrRefusesEverythingFor) {
    test_key a;
    const std::string image = plain_image(100);
    const std::string no_floor = "'/etc/upgrader/floor' holds no security floor of decimal digits "
                                 "(0 to 4294967295) on one line: '";
    struct case_ {
        const char *what;
        // No value means no file, which gives floor 0; an empty string is an empty file, which is
        // refused. The large numbers are chosen for overflow: 4294967296 would wrap to 0 in 32
        // bits, and 18446744073709551621 is 2 to the 64th plus 5 and would wrap to 5 in 64 bits.
        std::optional<std::string> content; // the floor file's
        int loaded;
        uint32_t floor;     // when loaded
        std::string logged; // when not loaded
        plant planted = nullptr;
        bool needs_root = false;
        // Mode 0 does not stop root from reading, so the expected error 13, permission denied,
        // appears only for another user. This is the opposite condition to needs_root.
        bool needs_user = false; // root reads a file of mode 0
    } cases[] = {
        {"no floor file", std::nullopt, 0, 0, ""},
        {"5 on a line", "5\n", 0, 5, ""},
        {"5 without the line end", "5", 0, 5, ""},
        {"0", "0\n", 0, 0, ""},
        {"leading zeros", "0007\n", 0, 7, ""},
        {"the highest", "4294967295\n", 0, 4294967295u, ""},
        {"one more than the highest", "4294967296\n", -1, 0, no_floor + "4294967296\\n'\n"},
        {"twenty digits", "18446744073709551621", -1, 0, no_floor + "18446744073709551621'\n"},
        {"an empty file", "", -1, 0, no_floor + "'\n"},
        {"a line end alone", "\n", -1, 0, no_floor + "\\n'\n"},
        {"two line ends", "5\n\n", -1, 0, no_floor + "5\\n\\n'\n"},
        {"a second line", "5\n6\n", -1, 0, no_floor + "5\\n6\\n'\n"},
        {"a Windows line end", "5\r\n", -1, 0, no_floor + "5\\r\\n'\n"},
        {"a leading blank", " 5\n", -1, 0, no_floor + " 5\\n'\n"},
        {"a trailing blank", "5 \n", -1, 0, no_floor + "5 \\n'\n"},
        {"a plus sign", "+5\n", -1, 0, no_floor + "+5\\n'\n"},
        {"a minus sign", "-1\n", -1, 0, no_floor + "-1\\n'\n"},
        {"hexadecimal", "0x5\n", -1, 0, no_floor + "0x5\\n'\n"},
        {"a zero byte", std::string("5\0", 2), -1, 0, no_floor + "5\\x00'\n"},
        {"a file past what a floor holds", "00000000000000000000000000000005", -1, 0,
         no_floor + "00000000000000000000000000000005'\n"},
        {"unreadable: mode 0 for an upgrader that is not root", "5\n", -1, 0,
         "can not read '/etc/upgrader/floor' errno 13\n",
         [](const std::string &policy, const std::string &) {
             std::filesystem::permissions(policy + "/floor", std::filesystem::perms::none);
         },
         false, true},
        {"a FIFO", std::nullopt, -1, 0, "'/etc/upgrader/floor' is not a file, not trusted\n",
         [](const std::string &policy, const std::string &) {
             ASSERT_EQ(::mkfifo((policy + "/floor").c_str(), 0644), 0);
         }},
        {"a link to a floor in a user's folder", std::nullopt, -1, 0,
         "'/etc/upgrader/floor' is a link, not trusted\n",
         [](const std::string &policy, const std::string &users) {
             // The linked file holds a well-formed floor of 0. If the link were followed, the
             // owner of that folder could set the device's floor to nothing.
             std::ofstream(users + "/floor") << "0\n";
             make_link(users + "/floor", policy + "/floor");
         }},
        {"a folder", std::nullopt, -1, 0, "'/etc/upgrader/floor' is not a file, not trusted\n",
         [](const std::string &policy, const std::string &) {
             std::filesystem::create_directory(policy + "/floor");
         }},
        {"writable by the group", "5\n", -1, 0,
         "'/etc/upgrader/floor' is writable by others, not trusted\n",
         [](const std::string &policy, const std::string &) {
             add_mode(policy + "/floor", std::filesystem::perms(020));
         }},
        {"owned by uid 1000", "5\n", -1, 0, "'/etc/upgrader/floor' is not root's, not trusted\n",
         [](const std::string &policy, const std::string &) { give_to_user(policy + "/floor"); },
         true},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        // Depending on who runs the test, either the cases with another owner or the one with an
        // unreadable file are left out; no run covers the whole table.
        if ((c.needs_root && geteuid() != 0) || (c.needs_user && geteuid() == 0))
            continue; // the other half shown on the lab device (rollback-floor)
        kd::reset();
        SetUp();
        const std::string users = kd::provide_dir("/home/user/");
        // A key is needed in each case, because without one the floor file is not opened and even
        // a malformed one would pass unnoticed.
        install_key("a.pem", a);
        if (c.content)
            put_policy_file("floor", *c.content);
        if (c.planted)
            c.planted(kd::provide_dir("/etc/upgrader/"), users);
        int loaded = 0, verdict = 0;
        bool checking = false;
        check(signed_image_at(image, a, c.floor), &loaded, &verdict, &checking);
        EXPECT_EQ(loaded, c.loaded);
        // Unlike in the key file test, success always means that images are checked, since a key
        // is installed in each case.
        EXPECT_EQ(checking, c.loaded == 0);
        if (c.loaded != 0) {
            EXPECT_EQ(log, c.logged);
            EXPECT_EQ(kd::open_descriptors(), 0u);
            // Nothing more can be asked of a policy that did not load. The rest of the loop is
            // about where the floor lies.
            continue;
        }
        // At the floor: taken.
        EXPECT_EQ(verdict, 0);
        EXPECT_EQ(log, "signature ok, key " + a.id + "\n");
        // Below it, and an old block: refused unless the floor is 0.
        const std::string below = "image security version " + std::to_string(c.floor - 1) +
                                  " is below the floor " + std::to_string(c.floor) + " (built-in " +
                                  std::to_string(c.floor) + ", stored 0)\n";
        // At floor 0 there is no lower version: c.floor - 1 is unsigned and would wrap to
        // 4294967295, far above the floor. For that case the text in below is built but not used.
        // At floor 5 the image here carries version 4 and is refused.
        if (c.floor > 0) {
            check(signed_image_at(image, a, c.floor - 1), &loaded, &verdict, &checking);
            EXPECT_EQ(verdict, -1);
            EXPECT_EQ(log, below);
        }
        // Signed without a security version, so it has a version 1 block and is measured as 0. It
        // passes at floor 0 and is refused at any higher one, with a line that names version 0.
        check(signed_image(image, a), &loaded, &verdict, &checking);
        EXPECT_EQ(verdict, c.floor == 0 ? 0 : -1);
        EXPECT_EQ(log, c.floor == 0 ? "signature ok, key " + a.id + "\n"
                                    : "image security version 0 is below the floor " +
                                          std::to_string(c.floor) + " (built-in " +
                                          std::to_string(c.floor) + ", stored 0)\n");
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// Without keys nothing is checked: a floor file, sound or not, is not even opened.
TEST_F(Policy, FloorFileWithoutKeysIsNotRead) {
    for (const char *content : {"5\n", "garbage"}) {
        SCOPED_TRACE(content);
        kd::reset();
        SetUp();
        put_policy_file("floor", content);
        // Replaces the answer that SetUp gave. With status -1 a policy that asked for the stored
        // floor would fail to load, so the 0 expected below shows that it was not asked for.
        stored_floor_double::answer_read(-1, 0); // not asked either
        int loaded = 0, verdict = 0;
        bool checking = false;
        // The image carries no signature block. Passing with verdict 0 and an empty log means that
        // nothing at all was checked.
        check(plain_image(100), &loaded, &verdict, &checking);
        EXPECT_EQ(loaded, 0);
        EXPECT_FALSE(checking);
        EXPECT_EQ(verdict, 0);
        EXPECT_EQ(log, "");
    }
}

// The floor is the greater of the built-in and the stored one; a stored floor that cannot be
// trusted refuses every image. The security version the check passed is what the caller records.
TEST_F(Policy, EffectiveFloorIsTheGreaterOfTheBuiltInAndTheStored) {
    test_key a;
    const std::string image = plain_image(100);
    struct case_ {
        const char *what;
        const char *floor_file; // null: none
        // What the read of the stored floor returns: 0 gives the number in stored, and -1 says the
        // record cannot be relied on, in which case no image is taken even if the floor file is
        // sound.
        int stored_status;
        uint32_t stored;
        uint32_t version; // of the image, in a version 2 block
        int loaded, verdict;
        // Left empty where the image passes, since the comparison below builds that line itself.
        // Where loading fails it is empty because nothing is expected in the log: the double
        // stands in for the read of the record.
        std::string logged;
    } cases[] = {
        {"stored above the built-in, image between", "5\n", 0, 7, 6, 0, -1,
         "image security version 6 is below the floor 7 (built-in 5, stored 7)\n"},
        {"stored above the built-in, image at it", "5\n", 0, 7, 7, 0, 0, ""},
        {"stored below the built-in, image between", "5\n", 0, 3, 4, 0, -1,
         "image security version 4 is below the floor 5 (built-in 5, stored 3)\n"},
        {"stored alone", nullptr, 0, 2, 1, 0, -1,
         "image security version 1 is below the floor 2 (built-in 0, stored 2)\n"},
        {"both at the image", "9\n", 0, 9, 9, 0, 0, ""},
        {"a reinstall at the highest", "4294967295", 0, 4294967295u, 4294967295u, 0, 0, ""},
        {"no record to trust", nullptr, -1, 0, 0, -1, -2, ""},
        {"no record to trust, beside a floor file", "5\n", -1, 0, 9, -1, -2, ""},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        SetUp();
        install_key("a.pem", a);
        if (c.floor_file != nullptr)
            put_policy_file("floor", c.floor_file);
        // Has to follow SetUp, which sets the answer back to status 0 and floor 0, and come before
        // the policy is loaded.
        stored_floor_double::answer_read(c.stored_status, c.stored);
        const size_t mark = kd::log_text().size();
        // The steps of check() are written out here because the policy must still be held when the
        // version it passed is asked for; check() releases it on return.
        image_trust_guard trust;
        const int loaded = load_image_trust(&trust.trust);
        EXPECT_EQ(loaded, c.loaded);
        int verdict = -2;
        if (loaded == 0) {
            const std::string input = signed_image_at(image, a, c.version);
            begin_image_check(trust.trust, 100);
            feed_image_check(trust.trust, input.data(), input.size());
            verdict = finish_image_check(trust.trust);
            // The version is handed out only after a passing verdict. A refused image gives 0, so
            // a caller that records this number cannot raise the stored floor by an image that was
            // turned away.
            EXPECT_EQ(checked_security_version(trust.trust), c.verdict == 0 ? c.version : 0);
        }
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(kd::log_text().substr(mark),
                  c.verdict == 0 ? "signature ok, key " + a.id + "\n" : c.logged);
        EXPECT_TRUE(stored_floor_double::raises().empty()) << "the check records nothing";
    }
    // Null is what a device without keys holds after loading. It too gives 0, so a caller needs no
    // test of its own before asking.
    EXPECT_EQ(checked_security_version(nullptr), 0u);
}

// libcrypto is loaded by its soname for the first key file, once, and never on a device whose
// key folder gives no key to read; one that cannot be loaded, or lacks a call, refuses every
// image with one line.
TEST_F(Policy, LibcryptoIsLoadedForKeysAloneAndItsAbsenceRefusesEverything) {
    test_key a, b;
    const std::string input = signed_image(plain_image(100), a, "lab");
    const std::string refused = "can not load libcrypto.so.3 for the signature check (";
    // Used twice: handed to the double as the loader's error and expected back inside the refusal,
    // between the parentheses that refused leaves open.
    const std::string no_file = "libcrypto.so.3: cannot open shared object file: No such file";
    struct case_ {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // under /etc/upgrader
        std::function<void()> fault;
        int loaded;
        std::string logged;
        // Counts attempts, so a load that fails is still 1. Two keys also give 1, which shows that
        // the library is kept from the first key file to the second.
        size_t dlopens;
    } cases[] = {
        {"no policy folder", {}, nullptr, 0, "", 0},
        {"no key folder", {{"", ""}}, nullptr, 0, "", 0},
        {"an empty key folder",
         {{"keys/", ""}},
         nullptr,
         -1,
         "key folder '/etc/upgrader/keys' holds no *.pem key, every image refused\n",
         0},
        {"a misnamed key",
         {{"keys/a.PEM", a.public_pem}},
         nullptr,
         -1,
         "key folder '/etc/upgrader/keys' holds no *.pem key, every image refused\n",
         0},
        {"two keys",
         {{"keys/a.pem", a.public_pem}, {"keys/b.pem", b.public_pem}},
         nullptr,
         0,
         "signature ok, key " + a.id + "\n",
         1},
        {"no library",
         {{"keys/a.pem", a.public_pem}},
         [&] { kd::fail_dlopen("libcrypto.so.3", no_file); },
         -1,
         refused + no_file + "), every image refused\n",
         1},
        {"the loader's words escaped",
         {{"keys/a.pem", a.public_pem}},
         [] { kd::fail_dlopen("libcrypto.so.3", "bad\nsignature ok"); },
         -1,
         refused + "bad\\nsignature ok), every image refused\n",
         1},
        {"a library without the first call",
         {{"keys/a.pem", a.public_pem}},
         [] { kd::hide_symbol("OPENSSL_init_crypto"); },
         -1,
         refused + "it has no OPENSSL_init_crypto), every image refused\n",
         1},
        {"a library without the verification",
         {{"keys/a.pem", a.public_pem}, {"keys/b.pem", b.public_pem}},
         [] { kd::hide_symbol("EVP_DigestVerify"); },
         -1,
         refused + "it has no EVP_DigestVerify), every image refused\n",
         1},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        SetUp();
        for (const auto &[name, content] : c.files) {
            if (name.empty() || name.back() == '/')
                put_policy_folder(name.empty() ? "" : name.substr(0, name.size() - 1));
            else
                put_policy_file(name, content);
        }
        // Set after the reset and before the policy is loaded, because the library is loaded
        // during that step. A fault set later would meet a library already in use.
        if (c.fault)
            c.fault();
        int loaded = 0, verdict = 0;
        bool checking = false;
        check(input, &loaded, &verdict, &checking);
        EXPECT_EQ(loaded, c.loaded);
        // No keys and a loaded library both give loaded 0. The number of loads tells them apart,
        // since the library is only needed once there is a key file to read.
        EXPECT_EQ(checking, c.loaded == 0 && c.dlopens > 0);
        EXPECT_EQ(log, c.logged);
        const std::vector<kd::dlopen_call> &opened = kd::dlopen_calls();
        // The count is exact for one case, so it relies on the reset above having dropped the
        // calls of the case before.
        ASSERT_EQ(opened.size(), c.dlopens);
        for (const kd::dlopen_call &call : opened) {
            EXPECT_EQ(call.name, "libcrypto.so.3");
            // RTLD_NOW resolves the library's own references at loading, so a library that cannot
            // be completed fails there and not in the middle of a check. RTLD_LOCAL keeps its
            // symbols from serving libraries loaded later.
            EXPECT_EQ(call.flags, RTLD_NOW | RTLD_LOCAL);
        }
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

} // namespace
