/*
 * Feeds remove_upgrader() a scripted standard input: mask, crc and length as 4-byte fields, then
 * the payload and some bytes behind it. Each test compares the return value with the log text or
 * with the count of bytes left unread. The bytes behind the payload belong to whatever reads the
 * input next, so reading too far is as much a failure as a wrong verdict. Cases run in loops start
 * with kd::reset(), which is why the log folder is provided again each time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "kdouble/kdouble.h"

namespace {

// Low byte first, as the preamble stores its words: 1500 = 0x5DC becomes DC 05 00 00.
std::string field(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string payload_of(size_t n) {
    // Seeded by the length, so equal lengths give equal payloads and a failing case can be
    // repeated.
    std::mt19937 rng(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

uint32_t crc_of(const std::string &s) {
    return crc32(0u, static_cast<const void *>(s.data()), s.size());
}

std::string crc_message(uint32_t computed, uint32_t stored) {
    char text[64];
    // %X prints capitals without leading zeros, so a crc of 0 appears as "0", not as eight digits.
    snprintf(text, sizeof text, "crctmp %X not match crc %X\n", computed, stored);
    return text;
}

class Preamble : public kd::machine {
  protected:
    void SetUp() override {
        kd::machine::SetUp();
        // The log goes to this folder; without it there is no text to compare.
        kd::provide_dir("/2ndfile/");
        // The expected messages print errno even after a short read, which does not set it, so it
        // has to start at 0.
        errno = 0;
    }
};

// Splits a payload into chunks of the given sizes (the last size repeats).
std::vector<kd::chunk> pieces(const std::string &payload, std::vector<size_t> sizes) {
    std::vector<kd::chunk> out;
    size_t at = 0, i = 0;
    while (at < payload.size()) {
        // Sizes {1000, 24} over 3000 bytes give 1000 and then 24 again and again, the last piece
        // cut to what remains. The list must not be empty, and its last size must not be 0, or the
        // loop would not end.
        const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], payload.size() - at);
        out.push_back({payload.substr(at, n)});
        at += n;
        ++i;
    }
    return out;
}

TEST_F(Preamble, PayloadInPiecesIsAcceptedAndNothingBehindItIsRead) {
    struct {
        size_t len;
        std::vector<size_t> sizes;
    } cases[] = {
        {1, {1}},           {1024, {1024}},      {1025, {1024}}, {3000, {1}},
        {3000, {1000, 24}}, {5000, {700, 1023}}, {4096, {4096}}, {2049, {2048, 1}},
    };
    for (const auto &c : cases) {
        kd::reset();
        kd::provide_dir("/2ndfile/");
        const std::string payload = payload_of(c.len);
        // Each field is a chunk of its own, since a field has to arrive in a single read.
        std::vector<kd::chunk> script = {{field(UPGRADER_MASK)},
                                         {field(crc_of(payload))},
                                         {field(static_cast<uint32_t>(c.len))}};
        for (auto &p : pieces(payload, c.sizes))
            script.push_back(p);
        script.push_back({"NEXT"});
        kd::stdin_script(script);
        EXPECT_EQ(remove_upgrader(), 0) << c.len;
        EXPECT_EQ(kd::log_text(), "upgrader_len:" + std::to_string(c.len) + "\n");
        // 4 is the length of "NEXT".
        EXPECT_EQ(kd::stdin_left(), 4u) << "the bytes behind the payload stay unread";
    }
}

TEST_F(Preamble, PayloadSharingAChunkWithWhatFollows) {
    const std::string payload = payload_of(1500);
    kd::stdin_script({{field(UPGRADER_MASK)},
                      {field(crc_of(payload))},
                      {field(1500)},
                      {payload + "tail of the stream"}});
    // The last chunk holds 1518 bytes, so the payload reads must ask for no more than is still
    // missing from the 1500.
    EXPECT_EQ(remove_upgrader(), 0);
    EXPECT_EQ(kd::stdin_left(), 18u);
}

TEST_F(Preamble, FieldsMustEachComeInOneRead) {
    // Zeros will do for crc and length, because each case ends before a payload would be read.
    const std::string m = field(UPGRADER_MASK), c = field(0), l = field(0);
    struct {
        const char *what;
        std::vector<kd::chunk> script;
        const char *log;
    } cases[] = {
        {"no input", {}, "read mask failed len 0 errno 0\n"},
        {"mask in two pieces",
         {{m.substr(0, 2)}, {m.substr(2)}},
         "read mask failed len 2 errno 0\n"},
        {"mask read error", {{"", EIO}}, "read mask failed len -1 errno 5\n"},
        {"wrong mask", {{field(0x87654320)}}, "mask not match 87654320\n"},
        {"mask of the image", {{field(IMAGE_MASK)}}, "mask not match 12345678\n"},
        {"crc missing", {{m}}, "read crc failed len 0 errno 0\n"},
        {"crc in two pieces",
         {{m}, {c.substr(0, 3)}, {c.substr(3)}},
         "read crc failed len 3 errno 0\n"},
        {"crc read error", {{m}, {"", EINTR}}, "read crc failed len -1 errno 4\n"},
        {"len missing", {{m}, {c}}, "read upgrader len failed len 0 errno 0\n"},
        {"len in two pieces",
         {{m}, {c}, {l.substr(0, 1)}, {l.substr(1)}},
         "read upgrader len failed len 1 errno 0\n"},
        {"len read error", {{m}, {c}, {"", EIO}}, "read upgrader len failed len -1 errno 5\n"},
    };
    for (const auto &k : cases) {
        kd::reset();
        kd::provide_dir("/2ndfile/");
        kd::stdin_script(k.script);
        // Reset after the setup calls, which may change errno; the cases that end without a read
        // error expect "errno 0".
        errno = 0;
        // A field cut short is refused at once, not completed by a second read: a mask sent as 2 +
        // 2 bytes fails with "len 2".
        EXPECT_EQ(remove_upgrader(), -1) << k.what;
        EXPECT_EQ(kd::log_text(), k.log) << k.what;
    }
}

TEST_F(Preamble, PayloadEndingEarlyOrFailing) {
    const std::string payload = payload_of(2000);
    const std::string head = field(UPGRADER_MASK) + field(crc_of(payload)) + field(2000);
    struct {
        const char *what;
        std::vector<kd::chunk> rest;
        const char *log;
    } cases[] = {
        {"no payload", {}, "read data failed errno 0\n"},
        {"one byte short", {{payload.substr(0, 1999)}}, "read data failed errno 0\n"},
        {"read error inside", {{payload.substr(0, 1024)}, {"", EIO}}, "read data failed errno 5\n"},
    };
    for (const auto &k : cases) {
        kd::reset();
        kd::provide_dir("/2ndfile/");
        // Cuts the 12-byte head back into its three fields, one chunk each; sent as one string it
        // would not match the one-read-per-field scripts used elsewhere.
        std::vector<kd::chunk> script = {
            {head.substr(0, 4)}, {head.substr(4, 4)}, {head.substr(8)}};
        script.insert(script.end(), k.rest.begin(), k.rest.end());
        kd::stdin_script(script);
        errno = 0;
        EXPECT_EQ(remove_upgrader(), -1) << k.what;
        // The length line comes first because the length is logged before any payload is read.
        // With 1999 of 2000 bytes the input simply ends, so errno stays 0; a failing read shows
        // its own errno, 5.
        EXPECT_EQ(kd::log_text(), std::string("upgrader_len:2000\n") + k.log) << k.what;
    }
}

TEST_F(Preamble, ChecksumVerdict) {
    const std::string payload = payload_of(777);
    const uint32_t good = crc_of(payload);
    struct {
        // Signed, as the log prints it: -5 travels as 0xFFFFFFFB and is logged as -5. A length of
        // 0 or below reads no payload, so the computed crc is 0 and only a stored crc of 0 passes.
        int32_t len;
        uint32_t crc;
        std::string data;
        int result;
        std::string log;
    } cases[] = {
        {777, good, payload, 0, "upgrader_len:777\n"},
        {777, good ^ 1u, payload, -1, "upgrader_len:777\n" + crc_message(good, good ^ 1u)},
        {777, good, std::string(1, static_cast<char>(payload[0] ^ 4)) + payload.substr(1), -1,
         "upgrader_len:777\n" +
             crc_message(
                 crc_of(std::string(1, static_cast<char>(payload[0] ^ 4)) + payload.substr(1)),
                 good)},
        // Nothing to read: the stored crc must be that of no bytes.
        {0, 0, "", 0, "upgrader_len:0\n"},
        {0, 0xABCDEF01u, "", -1, "upgrader_len:0\n" + crc_message(0, 0xABCDEF01u)},
        {-5, 0, "", 0, "upgrader_len:-5\n"},
    };
    for (const auto &k : cases) {
        kd::reset();
        kd::provide_dir("/2ndfile/");
        // Payload and "rest" share a chunk, so the check for 4 unread bytes holds the function to
        // the exact length, also when the crc differs or the length is negative.
        kd::stdin_script({{field(UPGRADER_MASK)},
                          {field(k.crc)},
                          {field(static_cast<uint32_t>(k.len))},
                          {k.data + "rest"}});
        EXPECT_EQ(remove_upgrader(), k.result) << k.len;
        EXPECT_EQ(kd::log_text(), k.log);
        EXPECT_EQ(kd::stdin_left(), 4u);
    }
}

TEST_F(Preamble, WithoutALogTheVerdictIsTheSame) {
    // Drops the folder that SetUp() provided, so there is nowhere to log to; both outcomes must
    // still come back in the return value.
    kd::reset(); // no "/2ndfile/"
    const std::string payload = payload_of(100);
    kd::stdin_script({{field(UPGRADER_MASK)}, {field(crc_of(payload))}, {field(100)}, {payload}});
    EXPECT_EQ(remove_upgrader(), 0);
    // The complement differs from the crc in each bit, so this can't match by chance.
    kd::stdin_script({{field(UPGRADER_MASK)}, {field(~crc_of(payload))}, {field(100)}, {payload}});
    EXPECT_EQ(remove_upgrader(), -1);
}

} // namespace
