/*
 * Pins the byte layout of the image header, the partition table entry and the upgrader preamble.
 * The layout tests encode a struct, compare the result with a literal byte list, then decode and
 * compare the fields. The literal list matters: an encoder and a decoder wrong in the same way
 * would still pass a plain round trip.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/image.h"

namespace {

using bytes = std::vector<unsigned char>;

TEST(ImageCodec, HeaderIsThreeLittleEndianWords) {
    const image_header h{IMAGE_MASK, 0xAABBCCDDu, 0x01020304u};
    bytes out(IMAGE_HEADER_SIZE);
    encode_image_header(h, out.data());
    EXPECT_EQ(out, (bytes{0x78, 0x56, 0x34, 0x12, 0xDD, 0xCC, 0xBB, 0xAA, 0x04, 0x03, 0x02, 0x01}));
    const image_header back = decode_image_header(out.data());
    EXPECT_EQ(back.mask, h.mask);
    EXPECT_EQ(back.crc, h.crc);
    EXPECT_EQ(back.len, h.len);
}

TEST(ImageCodec, PartitionEntryLayout) {
    ptn_entry e{};
    strcpy(e.name, "rootfs");
    e.flags = PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR;
    // Two's complement, low byte first: -2 is 0xFFFFFFFE and gives FE FF FF FF at bytes 20 to 23.
    e.offset = -2;
    e.length = 0x00A0B0C0;
    // The 0xEE fill shows that the encoder itself writes the zeros behind "rootfs"; a byte it
    // skipped would stay 0xEE.
    bytes out(PTN_ENTRY_SIZE, 0xEE);
    encode_ptn_entry(e, out.data());
    bytes expect = {'r', 'o', 'o',  't', 'f', 's', 0,    0,    0,    0,    0,    0,    0,    0,
                    0,   0,   0x03, 0,   0,   0,   0xFE, 0xFF, 0xFF, 0xFF, 0xC0, 0xB0, 0xA0, 0x00};
    EXPECT_EQ(out, expect);
    const ptn_entry back = decode_ptn_entry(expect.data());
    EXPECT_STREQ(back.name, "rootfs");
    EXPECT_EQ(back.flags, 3u);
    EXPECT_EQ(back.offset, -2);
    EXPECT_EQ(back.length, 0x00A0B0C0);
}

TEST(ImageCodec, DecodeReadsUnalignedBytes) {
    // The table lies at offset 12 + 28 k of a byte buffer: no alignment.
    bytes buf(1 + PTN_ENTRY_SIZE, 0);
    buf[1] = 'a';
    buf[1 + 16] = 0x01;
    buf[1 + 20] = 0x10;
    buf[1 + 24] = 0xFF;
    buf[1 + 25] = 0xFF;
    buf[1 + 26] = 0xFF;
    buf[1 + 27] = 0xFF;
    // Starting one byte in, the 32-bit fields lie at odd offsets 17, 21 and 25 of the buffer.
    const ptn_entry e = decode_ptn_entry(buf.data() + 1);
    EXPECT_STREQ(e.name, "a");
    EXPECT_EQ(e.flags, PTN_FLAG_COMPRESSED);
    EXPECT_EQ(e.offset, 16);
    EXPECT_EQ(e.length, -1);
}

TEST(ImageCodec, UpgraderPreambleLayout) {
    const upgrader_header h{UPGRADER_MASK, 0x11223344u, -1};
    bytes out(UPGRADER_HEADER_SIZE);
    encode_upgrader_header(h, out.data());
    EXPECT_EQ(out, (bytes{0x21, 0x43, 0x65, 0x87, 0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}));
    const upgrader_header back = decode_upgrader_header(out.data());
    EXPECT_EQ(back.mask, UPGRADER_MASK);
    EXPECT_EQ(back.crc, 0x11223344u);
    EXPECT_EQ(back.upgrader_len, -1);
}

} // namespace
