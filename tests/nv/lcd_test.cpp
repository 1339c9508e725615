// The display: the wait for "/dev/oled", the draw request, and the two
// result pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "kdouble/kdouble.h"
#include "lcd_frame.h"
#include "nv/lcd.h"

namespace {

// tests_at and the draw checks share this path, so a display looked for under another name fails
// the tests.
constexpr const char *OLED = "/dev/oled";

// The clock at each existence test of the display.
std::vector<unsigned> tests_at() {
    // The path of each recorded test is checked along the way, so the clock values returned can be
    // compared without asking again which file was tested.
    std::vector<unsigned> at;
    for (const kd::access_call &c : kd::access_calls()) {
        EXPECT_EQ(c.path, OLED);
        at.push_back(c.clock);
    }
    return at;
}

// Both ends are included: seconds(0, 3) gives 0, 1, 2, 3, and seconds(0, 9) gives the ten tests of
// a full wait.
std::vector<unsigned> seconds(unsigned from, unsigned to) {
    std::vector<unsigned> s;
    for (unsigned t = from; t <= to; ++t)
        s.push_back(t);
    return s;
}

// Works on its own copy of the list. plus(seconds(0, 9), 11) leaves a gap at 10, the second in
// which the loop has ended but the last test has not come yet.
std::vector<unsigned> plus(std::vector<unsigned> a, unsigned t) {
    a.push_back(t);
    return a;
}

// When the display appears, and what lcd_show then does.
struct wait_case {
    const char *name;
    int appears; // seconds; -1: never
    int result;
    std::vector<unsigned> tests;
    bool drawn;
};

class lcd_wait : public kd::machine, public ::testing::WithParamInterface<wait_case> {};

TEST_P(lcd_wait, TestsSleepsAndDraws) {
    const wait_case &c = GetParam();
    // A negative time must not reach the cast, where -1 would become a huge unsigned second; the
    // device is simply never added.
    if (c.appears >= 0)
        kd::add_device_after(static_cast<unsigned>(c.appears), OLED, sizeof(lcd_draw_args));

    EXPECT_EQ(lcd_show(&gImage_100), c.result);

    EXPECT_EQ(tests_at(), c.tests);
    // One second after each failed test of the loop, and one more always:
    // the last test comes after all of them.
    EXPECT_EQ(kd::sleeps(), std::vector<unsigned>(c.tests.back(), 1));
    // The draw is one request, and none is made when the last test fails. The return value alone
    // would not show a second draw.
    EXPECT_EQ(kd::device_ioctls(OLED).size(), c.drawn ? 1u : 0u);
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

// The limit lies between 11 and 12. Ten failed tests, each followed by one second, bring the clock
// to 10, and the extra second to 11, where the last test is made. A display that appears at 11 is
// still drawn on; one that appears at 12 gives -1.
INSTANTIATE_TEST_SUITE_P(
    Appearing, lcd_wait,
    ::testing::Values(wait_case{"AtOnce", 0, 0, {0, 1}, true},
                      wait_case{"AfterThreeSeconds", 3, 0, plus(seconds(0, 3), 4), true},
                      // The tenth test fails; the one after the extra second finds it.
                      wait_case{"AfterTenSeconds", 10, 0, plus(seconds(0, 9), 11), true},
                      wait_case{"AfterElevenSeconds", 11, 0, plus(seconds(0, 9), 11), true},
                      wait_case{"AfterTwelveSeconds", 12, -1, plus(seconds(0, 9), 11), false},
                      wait_case{"Never", -1, -1, plus(seconds(0, 9), 11), false}),
    [](const auto &test) { return std::string(test.param.name); });

class lcd : public kd::machine {};

TEST_F(lcd, DrawRequestCarriesThePixelsAddressAndTheHeaderLowBytes) {
    // Only header bytes 2 and 4 are read: the high bytes are set here to show it.
    static lcd_picture picture{};
    // With both bytes read, low byte first, the width would be 200 + 256 = 456 and the height 77 +
    // 2 * 256 = 589. The record must hold 200 and 77.
    picture.width[0] = 200;
    picture.width[1] = 1;
    picture.height[0] = 77;
    picture.height[1] = 2;
    kd::add_device(OLED, sizeof(lcd_draw_args));

    EXPECT_EQ(lcd_show(&picture), 0);

    const std::vector<kd::ioctl_call> &calls = kd::device_ioctls(OLED);
    // Has to stop the test on a mismatch, because calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, 4u);
    lcd_draw_args args;
    memcpy(&args, calls[0].arg.data(), sizeof args);
    // The request passes an address, not the pixels: the start of the picture plus its six header
    // bytes. The picture therefore has to stay in place while the request runs.
    EXPECT_EQ(args.pixels, reinterpret_cast<uintptr_t>(&picture) + 6);
    EXPECT_EQ(args.zero[0], 0u);
    EXPECT_EQ(args.zero[1], 0u);
    EXPECT_EQ(args.width, 200u);
    EXPECT_EQ(args.height, 77u);
    EXPECT_EQ(args.width_again, 200u);
    EXPECT_EQ(args.height_again, 77u);
    EXPECT_EQ(kd::device_written(OLED), "");
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(lcd, RecordIsSevenWordsWithWordZeroAsWideAsAPointer) {
    // With 4-byte pointers the record is 4 + 24 = 28 bytes and its last field starts at 24; with
    // 8-byte pointers it is 32 bytes and the field starts at 28.
    EXPECT_EQ(offsetof(lcd_draw_args, zero), sizeof(void *));
    EXPECT_EQ(sizeof(lcd_draw_args), sizeof(void *) + 6 * 4);
    EXPECT_EQ(offsetof(lcd_draw_args, height_again), sizeof(void *) + 5 * 4);
}

TEST_F(lcd, DisplayThatCannotBeOpenedShowsNothingAndCounts) {
    kd::add_device(OLED, sizeof(lcd_draw_args));
    kd::fail_open(OLED, EACCES);
    EXPECT_EQ(lcd_show(&gImage_failed), 0);
    EXPECT_TRUE(kd::device_ioctls(OLED).empty());
    // The display is there at the first test, so the only sleep is the extra second. The braces
    // make a list holding the value 1.
    EXPECT_EQ(kd::sleeps(), std::vector<unsigned>{1});
}

// ---- the pictures -----------------------------------------------------------

TEST_F(lcd, ResultPictureIsDrawnIntoTheFrameItShows) {
    kd::add_device(OLED, sizeof(lcd_draw_args));
    EXPECT_EQ(lcd_show(&gImage_100), 0);
    EXPECT_EQ(lcd_show(&gImage_failed), 0);

    const std::vector<kd::ioctl_call> &calls = kd::device_ioctls(OLED);
    ASSERT_EQ(calls.size(), 2u);
    lcd_draw_args args[2];
    memcpy(&args[0], calls[0].arg.data(), sizeof args[0]);
    memcpy(&args[1], calls[1].arg.data(), sizeof args[1]);
    for (const lcd_draw_args &a : args) {
        EXPECT_EQ(a.width, 128u);
        EXPECT_EQ(a.height, 128u);
        const uint8_t *header = reinterpret_cast<const uint8_t *>(a.pixels) - 6;
        EXPECT_EQ(std::vector<uint8_t>(header, header + 6),
                  std::vector<uint8_t>({0, 4, 128, 0, 128, 0}));
    }
    // One frame, which now holds the second picture.
    EXPECT_EQ(args[0].pixels, args[1].pixels);
    EXPECT_TRUE(lcd_frame_shows(args[1], gImage_failed));
    EXPECT_FALSE(lcd_frame_shows(args[1], gImage_100));
}

struct picture_case {
    const char *name;
    const lcd_text_picture *picture;
    size_t letters;
    uint32_t crc; // zlib's CRC-32 of the 8198 bytes, as the device has always shown them
};

class lcd_pictures : public ::testing::TestWithParam<picture_case> {
  protected:
    void SetUp() override { lcd_draw_text(*GetParam().picture, &p); }
    lcd_picture p;
};

// Two pixels share a byte and the rows follow each other without padding. With a width of 128,
// pixel (3, 2) is in byte 2 * 128 / 2 + 3 / 2 = 129, in the low nibble because 3 is odd.
int pixel(const lcd_picture &p, size_t x, size_t y) {
    const uint8_t pair = p.pixels[y * LCD_WIDTH / 2 + x / 2];
    return x % 2 == 0 ? pair >> 4 : pair & 0x0F; // the left pixel is the high nibble
}

// Subtracts the smaller margin from the larger, as the difference of two unsigned values would
// wrap below zero.
size_t off_centre(size_t before, size_t after) {
    return before > after ? before - after : after - before;
}

TEST_P(lcd_pictures, HeaderValuesAndOneCentredLineOfText) {
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&p);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 6), std::vector<uint8_t>({0, 4, 128, 0, 128, 0}));

    size_t lit = 0, left = LCD_WIDTH, right = 0, top = LCD_HEIGHT, bottom = 0;
    for (size_t y = 0; y < LCD_HEIGHT; ++y) {
        for (size_t x = 0; x < LCD_WIDTH; ++x) {
            const int v = pixel(p, x, y);
            ASSERT_TRUE(v == 0 || v == 1) << x << "," << y;
            if (v == 0)
                continue;
            ++lit;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    // Letters of 5 x 7 cells, three pixels each, one cell apart: a line of
    // text 21 pixels high, in the middle of the picture.
    ASSERT_GT(lit, 0u);
    EXPECT_EQ(bottom - top + 1, 21u);
    EXPECT_EQ(right - left + 1, (GetParam().letters * 6 - 1) * 3);
    EXPECT_LE(off_centre(left, LCD_WIDTH - 1 - right), 1u);
    EXPECT_LE(off_centre(top, LCD_HEIGHT - 1 - bottom), 1u);
}

// The frames are the ones the display has always been given, byte for byte, whatever draws
// them: a change of the font or of the drawing shows here.
TEST_P(lcd_pictures, DrawnFrameIsTheDisplaysPictureByteForByte) {
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&p);
    EXPECT_EQ(crc32(0, raw, LCD_PICTURE_SIZE), GetParam().crc);
    // Drawn over a frame that held something else, the same bytes.
    lcd_picture again;
    memset(&again, 0xA5, sizeof again);
    lcd_draw_text(*GetParam().picture, &again);
    EXPECT_EQ(memcmp(&again, &p, LCD_PICTURE_SIZE), 0);
}

TEST_P(lcd_pictures, FileOfTheBuildHoldsThePictureByteForByte) {
    const std::string path = std::string(PICTURES_DIR) + "/" + GetParam().name + ".bin";
    FILE *file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr) << path;
    std::vector<uint8_t> content(LCD_PICTURE_SIZE + 1);
    const size_t got = fread(content.data(), 1, content.size(), file);
    fclose(file);
    ASSERT_EQ(got, LCD_PICTURE_SIZE);
    EXPECT_EQ(memcmp(content.data(), &p, LCD_PICTURE_SIZE), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, lcd_pictures,
                         ::testing::Values(picture_case{"gImage_100", &gImage_100, 7, 0x388EE2A6},
                                           picture_case{"gImage_failed", &gImage_failed, 6,
                                                        0xE060E9ED}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(lcd_pictures_differ, SuccessAndFailureAreTwoPictures) {
    lcd_picture success, failure;
    lcd_draw_text(gImage_100, &success);
    lcd_draw_text(gImage_failed, &failure);
    EXPECT_NE(memcmp(success.pixels, failure.pixels, LCD_PIXEL_BYTES), 0);
}

} // namespace
