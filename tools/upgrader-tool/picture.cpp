/*
 * Decodes two picture formats into one grey byte a pixel, optionally stretches the contrast, and
 * writes the result as a PNG through libpng. decode_picture looks at the first two bytes and hands
 * over to one of the two decoders, which check sizes before they allocate and report a fault as an
 * offset plus text. The later steps work on grey_picture alone and rely on grey holding width *
 * height bytes.
 */
#include "picture.h"

#include <algorithm>
#include <cstring>
#include <png.h>

namespace {

// The lcd_picture header: 0, bits per pixel, width and height as 16-bit little-endian.
constexpr size_t PICTURE_HEADER_SIZE = 6;

// Returns false in all cases, so a decoder can record the fault and leave in one statement.
bool fault_of(size_t at, const std::string &text, size_t *fault_at, std::string *fault) {
    *fault_at = at;
    *fault = text;
    return false;
}

bool decode_lcd(const unsigned char *data, size_t size, grey_picture *picture, size_t *fault_at,
                std::string *fault) {
    if (size < PICTURE_HEADER_SIZE)
        return fault_of(size, "the file ends within the 6-byte picture header", fault_at, fault);
    if (data[1] != 4)
        return fault_of(1, std::to_string(data[1]) + " bits per pixel, not 4", fault_at, fault);
    unsigned width = data[2] | data[3] << 8;
    unsigned height = data[4] | data[5] << 8;
    // Both factors are at most 65535, so the product fits even a 32-bit size_t.
    size_t pixels = static_cast<size_t>(width) * height;
    if (width == 0 || height == 0)
        return fault_of(2,
                        "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                            " pixels is empty",
                        fault_at, fault);
    // Rows are not padded to whole bytes, so the product matters and not the width: 3 x 2 pixels
    // fill 3 bytes, with the second row starting in the middle of one. An odd total would leave
    // half a byte over.
    if (pixels % 2 != 0)
        return fault_of(2,
                        std::to_string(width) + " x " + std::to_string(height) +
                            " pixels do not fill whole bytes",
                        fault_at, fault);
    size_t want = PICTURE_HEADER_SIZE + pixels / 2;
    // The size must match exactly: 128 x 64 pixels take 6 + 4096 = 4102 bytes. The offset reported
    // is the end of a short file, or the first surplus byte of a long one.
    if (size != want)
        return fault_of(size < want ? size : want,
                        std::to_string(width) + " x " + std::to_string(height) + " pixels take " +
                            std::to_string(want) + " bytes, the file has " + std::to_string(size),
                        fault_at, fault);
    picture->width = width;
    picture->height = height;
    picture->grey.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        unsigned char byte = data[PICTURE_HEADER_SIZE + i / 2];
        unsigned value = i % 2 == 0 ? byte >> 4 : byte & 15;
        // Multiplying by 17 spreads 0 to 15 evenly over 0 to 255: 8 becomes 136 and 15 becomes
        // 255.
        picture->grey[i] = static_cast<uint8_t>(value * 17);
    }
    return true;
}

// One number of a PGM header, after white space and comments.
bool pgm_number(const unsigned char *data, size_t size, size_t *at, unsigned long *value) {
    for (;;) {
        // The test for 0 is needed because strchr also finds the terminator of its string, which
        // would make a zero byte count as white space.
        while (*at < size && strchr(" \t\r\n", data[*at]) != nullptr && data[*at] != 0)
            ++*at;
        if (*at < size && data[*at] == '#') {
            while (*at < size && data[*at] != '\n')
                ++*at;
            continue;
        }
        break;
    }
    size_t start = *at;
    unsigned long n = 0;
    // Stops after six digits, so n is at most 999999 and cannot overflow.
    while (*at < size && data[*at] >= '0' && data[*at] <= '9' && *at - start < 6)
        n = n * 10 + (data[(*at)++] - '0');
    if (*at == start)
        return false;
    *value = n;
    return true;
}

bool decode_pgm(const unsigned char *data, size_t size, grey_picture *picture, size_t *fault_at,
                std::string *fault) {
    // Starts behind the two bytes "P5", which decode_picture has already matched.
    size_t at = 2;
    unsigned long width = 0, height = 0, maxval = 0;
    if (!pgm_number(data, size, &at, &width) || width == 0)
        return fault_of(at, "no width in the PGM header", fault_at, fault);
    if (!pgm_number(data, size, &at, &height) || height == 0)
        return fault_of(at, "no height in the PGM header", fault_at, fault);
    if (!pgm_number(data, size, &at, &maxval) || maxval == 0 || maxval > 255)
        return fault_of(at, "no maximum grey value of 1 to 255 in the PGM header", fault_at, fault);
    if (at >= size || strchr(" \t\r\n", data[at]) == nullptr || data[at] == 0)
        return fault_of(at, "no white space after the PGM header", fault_at, fault);
    // Exactly one white space byte is skipped. The next byte is a pixel even if its value happens
    // to be that of a blank or newline.
    ++at;
    size_t pixels = width * height;
    if (size - at != pixels)
        return fault_of(size - at < pixels ? size : at + pixels,
                        std::to_string(width) + " x " + std::to_string(height) + " pixels take " +
                            std::to_string(pixels) +
                            " bytes behind the header, "
                            "the file has " +
                            std::to_string(size - at),
                        fault_at, fault);
    // Set before the pixels are checked, so a false return from the loop below leaves a partly
    // filled picture that must not be used.
    picture->width = static_cast<unsigned>(width);
    picture->height = static_cast<unsigned>(height);
    picture->grey.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        unsigned value = data[at + i];
        if (value > maxval)
            return fault_of(at + i,
                            "grey value " + std::to_string(value) + " over the maximum " +
                                std::to_string(maxval),
                            fault_at, fault);
        // Adding maxval / 2 rounds to the nearest level. With maxval 15, value 8 gives (2040 + 7)
        // / 15 = 136, the same grey as in the 4-bit format.
        picture->grey[i] = static_cast<uint8_t>((value * 255 + maxval / 2) / maxval);
    }
    return true;
}

} // namespace

bool decode_picture(const unsigned char *data, size_t size, grey_picture *picture, size_t *fault_at,
                    std::string *fault) {
    if (size >= 2 && data[0] == 'P' && data[1] == '5')
        return decode_pgm(data, size, picture, fault_at, fault);
    // Anything that does not start with "P5" is taken as an lcd_picture, so the faults of an
    // unrelated file are worded for that format.
    return decode_lcd(data, size, picture, fault_at, fault);
}

void stretch_contrast(grey_picture *picture) {
    if (picture->grey.empty())
        return;
    auto [low, high] = std::minmax_element(picture->grey.begin(), picture->grey.end());
    // The values are copied out of the iterators first, as the loop below overwrites the very
    // elements they point to.
    unsigned darkest = *low, span = *high - *low;
    // A picture of a single grey has no range to stretch and would divide by zero; it stays as it
    // is.
    if (span == 0)
        return;
    // With the greys 0 and 17 the span is 17, and they become 0 and 255.
    for (uint8_t &g : picture->grey)
        g = static_cast<uint8_t>((g - darkest) * 255u / span);
}

// The caller has to pass a scale of at least 1 and keep the scaled sides within range, since both
// products are computed in unsigned.
bool write_png(const grey_picture &picture, unsigned scale, FILE *out) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width * scale;
    image.height = picture.height * scale;
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> scaled(static_cast<size_t>(image.width) * image.height);
    // Integer division repeats source pixels: at scale 3 the output columns 6 to 8 all come from
    // source column 2.
    for (size_t y = 0; y < image.height; ++y)
        for (size_t x = 0; x < image.width; ++x)
            scaled[y * image.width + x] = picture.grey[(y / scale) * picture.width + x / scale];
    int ok = png_image_write_to_stdio(&image, out, 0, scaled.data(), 0, nullptr);
    png_image_free(&image);
    return ok != 0;
}
