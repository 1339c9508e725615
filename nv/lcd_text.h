// The result pictures are one line of text each, drawn when shown: the 5 x 7
// font below, each glyph written out as it looks ('#' lit), scaled up three
// times and centred on the 128 x 128 picture. Lit pixels have the value 1,
// the rest 0. The binary holds the font packed, a byte a row (the compiler
// packs it), and the line; the compiler also checks that the font can draw
// the line whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv/lcd.h"

namespace lcd_text {

struct glyph {
    char letter;
    const char *rows[7];
};

// clang-format off
constexpr glyph FONT[] = {
    {' ', {".....",
           ".....",
           ".....",
           ".....",
           ".....",
           ".....",
           "....."}},
    {'A', {".###.",
           "#...#",
           "#...#",
           "#####",
           "#...#",
           "#...#",
           "#...#"}},
    {'C', {".###.",
           "#...#",
           "#....",
           "#....",
           "#....",
           "#...#",
           ".###."}},
    {'D', {"####.",
           "#...#",
           "#...#",
           "#...#",
           "#...#",
           "#...#",
           "####."}},
    {'E', {"#####",
           "#....",
           "#....",
           "####.",
           "#....",
           "#....",
           "#####"}},
    {'F', {"#####",
           "#....",
           "#....",
           "####.",
           "#....",
           "#....",
           "#...."}},
    {'I', {".###.",
           "..#..",
           "..#..",
           "..#..",
           "..#..",
           "..#..",
           ".###."}},
    {'L', {"#....",
           "#....",
           "#....",
           "#....",
           "#....",
           "#....",
           "#####"}},
    {'S', {".####",
           "#....",
           "#....",
           ".###.",
           "....#",
           "....#",
           "####."}},
    {'U', {"#...#",
           "#...#",
           "#...#",
           "#...#",
           "#...#",
           "#...#",
           ".###."}},
};
// clang-format on

constexpr int GLYPH_WIDTH = 5;
constexpr int GLYPH_HEIGHT = 7;
constexpr int ADVANCE = GLYPH_WIDTH + 1; // one blank column between letters
constexpr int SCALE = 3;
constexpr size_t GLYPH_COUNT = sizeof FONT / sizeof FONT[0];

// A glyph as the binary holds it: each row a byte, bit 4 the leftmost column.
struct packed_glyph {
    char letter;
    uint8_t rows[GLYPH_HEIGHT];
};

struct packed_font {
    packed_glyph glyphs[GLYPH_COUNT];
};

consteval packed_font pack_font() {
    packed_font font{};
    for (size_t i = 0; i < GLYPH_COUNT; ++i) {
        font.glyphs[i].letter = FONT[i].letter;
        for (int row = 0; row < GLYPH_HEIGHT; ++row) {
            uint8_t bits = 0;
            for (int column = 0; column < GLYPH_WIDTH; ++column)
                bits = static_cast<uint8_t>(bits << 1 | (FONT[i].rows[row][column] == '#'));
            font.glyphs[i].rows[row] = bits;
        }
    }
    return font;
}

inline constexpr packed_font PACKED_FONT = pack_font();

// Not constexpr: a line that reaches it cannot be drawn, which stops the
// build.
inline void cannot_draw() {}

constexpr int letters_of(const char *line) {
    int letters = 0;
    while (line[letters] != '\0')
        ++letters;
    return letters;
}

// A result picture's line, as the binary holds it: every letter in the font,
// the line no wider than the picture.
consteval lcd_text_picture text_picture(const char *line) {
    for (int i = 0; line[i] != '\0'; ++i) {
        bool found = false;
        for (const glyph &g : FONT)
            found = found || g.letter == line[i];
        if (!found)
            cannot_draw(); // a letter the font lacks
    }
    if ((letters_of(line) * ADVANCE - 1) * SCALE > static_cast<int>(LCD_WIDTH))
        cannot_draw(); // wider than the picture
    return lcd_text_picture{line};
}

} // namespace lcd_text
