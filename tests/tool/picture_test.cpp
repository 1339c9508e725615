// picture render: the PNG read back with libpng holds, pixel for pixel, the grey of each 4-bit
// value of the lcd_picture (v * 17, the high nibble the left pixel), scaled up as asked; a PGM
// frame of the lab display gives the same PNG.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <png.h>
#include <string>
#include <vector>

#include "nv/lcd.h"
#include "picture.h"

namespace {

constexpr unsigned W = 128, H = 128;

// Neighbours in a row differ by 7 or 8 modulo 16 and neighbours in a column by 3, so swapped
// nibbles, shifted rows or a wrong scale show up as wrong pixels. Pixel (17, 2) is (119 + 6 + 1) %
// 16 = 14.
unsigned value_at(unsigned x, unsigned y) {
    return (x * 7 + y * 3 + x / 16) % 16;
}

// An lcd_picture built here from the layout: 0, 4 bits per pixel, width, height, pixels.
std::vector<unsigned char> lcd_picture_bytes() {
    // Width and height go low byte first: 128 becomes the bytes 128, 0.
    std::vector<unsigned char> bytes = {0, 4, W & 0xFF, W >> 8, H & 0xFF, H >> 8};
    // Each step packs two pixels, so W has to be even. At x = 0, y = 1 the values 3 and 10 make
    // the byte 0x3A.
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; x += 2)
            bytes.push_back(static_cast<unsigned char>(value_at(x, y) << 4 | value_at(x + 1, y)));
    return bytes;
}

std::vector<unsigned char> pgm_bytes() {
    // The "#" line makes the decoder skip a comment between the magic and the size.
    std::string header =
        "P5\n# a frame\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    std::vector<unsigned char> bytes(header.begin(), header.end());
    // One byte a pixel here. 17 spreads 0..15 over 0..255 exactly (15 * 17 = 255), so this frame
    // holds the greys expected of the lcd_picture.
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x)
            bytes.push_back(static_cast<unsigned char>(value_at(x, y) * 17));
    return bytes;
}

struct decoded_png {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> grey;
};

// Failures are EXPECTs because ASSERT cannot be used in a function that returns a value; a failed
// read still returns, and the caller's size check then stops on it.
decoded_png read_png(FILE *file) {
    decoded_png out;
    rewind(file);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_stdio(&image, file), 0) << image.message;
    // Set between the two libpng calls: the first fills in the file's own format, and the second
    // converts to the one asked for here, 8-bit grey with one byte a pixel.
    image.format = PNG_FORMAT_GRAY;
    out.width = image.width;
    out.height = image.height;
    out.grey.resize(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, out.grey.data(), 0, nullptr), 0)
        << image.message;
    png_image_free(&image);
    return out;
}

std::vector<unsigned char> file_bytes(FILE *file) {
    // read_png() has moved the position in the same stream, so the copy has to start over from the
    // beginning.
    rewind(file);
    std::vector<unsigned char> bytes;
    int c;
    while ((c = fgetc(file)) != EOF)
        bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
}

// The size is asserted first because the loops index grey by it. Each output pixel is traced back
// to its source by division: at scale 3, column 7 comes from column 2.
void expect_pixels(const decoded_png &png, unsigned scale) {
    ASSERT_EQ(png.width, W * scale);
    ASSERT_EQ(png.height, H * scale);
    size_t wrong = 0;
    for (unsigned y = 0; y < png.height; ++y)
        for (unsigned x = 0; x < png.width; ++x)
            if (png.grey[y * png.width + x] != value_at(x / scale, y / scale) * 17 && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y;
    EXPECT_EQ(wrong, 0u);
}

TEST(PictureRender, LcdPictureAndPgmFrameAsPngPixelForPixel) {
    for (unsigned scale : {1u, 3u}) {
        std::vector<unsigned char> pngs[2];
        int n = 0;
        for (const std::vector<unsigned char> &input : {lcd_picture_bytes(), pgm_bytes()}) {
            SCOPED_TRACE(n == 0 ? "lcd_picture" : "PGM frame");
            grey_picture picture;
            size_t fault_at = 0;
            std::string fault;
            ASSERT_TRUE(decode_picture(input.data(), input.size(), &picture, &fault_at, &fault))
                << fault_at << ": " << fault;
            FILE *file = tmpfile();
            ASSERT_NE(file, nullptr);
            ASSERT_TRUE(write_png(picture, scale, file));
            expect_pixels(read_png(file), scale);
            pngs[n++] = file_bytes(file);
            fclose(file);
        }
        // Beyond equal pixels, the files have to match byte for byte, so nothing in the PNG may
        // depend on the input's format.
        EXPECT_EQ(pngs[0], pngs[1]) << "scale " << scale;
    }
}

TEST(PictureRender, CommandLineWritesThePng) {
    char dir[] = "/tmp/picture-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string raw = std::string(dir) + "/picture.raw", png = std::string(dir) + "/out.png";
    std::vector<unsigned char> bytes = lcd_picture_bytes();
    FILE *out = fopen(raw.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    // Scale 2 is used by neither pass of the test above. system() gives 0 only when the shell ran
    // and the tool exited with 0.
    std::string command =
        std::string(UPGRADER_TOOL_PATH) + " picture render --scale 2 " + raw + " -o " + png;
    ASSERT_EQ(system(command.c_str()), 0);
    FILE *file = fopen(png.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    expect_pixels(read_png(file), 2);
    fclose(file);
    remove(raw.c_str());
    remove(png.c_str());
    // rmdir removes only an empty folder, so both files go first.
    rmdir(dir);
}

// --builtin renders the pictures the device binary holds; --stretch draws their values 0 and 1
// black and white.
TEST(PictureRender, BuiltinPicturesAsTheDeviceHoldsThem) {
    char dir[] = "/tmp/picture-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string png = std::string(dir) + "/out.png";
    struct builtin {
        const char *name;
        const lcd_text_picture &text;
    };
    for (const builtin &b : {builtin{"100", gImage_100}, builtin{"failed", gImage_failed}}) {
        static lcd_picture drawn;
        // The expected pixels come from the drawing code linked into this test, while the PNG
        // comes from the tool run as a separate process.
        lcd_draw_text(b.text, &drawn);
        for (bool stretch : {false, true}) {
            SCOPED_TRACE(std::string(b.name) + (stretch ? " stretched" : ""));
            std::string command = std::string(UPGRADER_TOOL_PATH) + " picture render --builtin " +
                                  b.name + (stretch ? " --stretch" : "") + " -o " + png;
            ASSERT_EQ(system(command.c_str()), 0);
            FILE *file = fopen(png.c_str(), "rb");
            ASSERT_NE(file, nullptr);
            decoded_png out = read_png(file);
            fclose(file);
            ASSERT_EQ(out.width, LCD_WIDTH);
            ASSERT_EQ(out.height, LCD_HEIGHT);
            size_t wrong = 0, lit = 0;
            for (size_t i = 0; i < LCD_WIDTH * LCD_HEIGHT; ++i) {
                unsigned char byte = drawn.pixels[i / 2];
                // Even pixels are in the high nibble, odd ones in the low: pixel 5 is the low
                // nibble of byte 2.
                unsigned value = i % 2 == 0 ? byte >> 4 : byte & 15;
                lit += value != 0;
                // Stretched, value 1 has to be 255, otherwise 17. A value above 1 would give at
                // least 510, which no grey byte equals, so the stretched pass also proves the
                // picture uses only 0 and 1.
                if (out.grey[i] != value * (stretch ? 255 : 17) && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << i % LCD_WIDTH << "," << i / LCD_WIDTH;
            }
            EXPECT_EQ(wrong, 0u);
            // An all-zero picture would pass the comparison above, so some pixels have to be lit.
            EXPECT_GT(lit, 100u) << "a picture without text";
        }
    }
    remove(png.c_str());
    rmdir(dir);
}

} // namespace
