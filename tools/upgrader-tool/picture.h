// Display pictures: the device's lcd_picture (a 6-byte header, then two 4-bit pixels a byte,
// the high nibble the left pixel) and the binary PGM frames the lab display saves, rendered as
// PNG (libpng).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A picture as grey levels, one byte a pixel, row by row; 4-bit value v is grey v * 17.
struct grey_picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> grey;
};

// Decode an lcd_picture or (starting with "P5") a PGM frame. False with *fault_at and *fault
// naming the offset where the bytes stop being one.
bool decode_picture(const unsigned char *data, size_t size, grey_picture *picture, size_t *fault_at,
                    std::string *fault);

// Maps the darkest grey present to black and the lightest to white, linearly.
void stretch_contrast(grey_picture *picture);

// Writes PICTURE as an 8-bit grey PNG, each pixel as a SCALE x SCALE square.
bool write_png(const grey_picture &picture, unsigned scale, FILE *out);
