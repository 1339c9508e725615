// The result pictures are drawn by the compiler from one line of text: the
// 5 x 7 font below, each glyph written out as it looks ('#' lit), scaled up
// three times and centred on the 128 x 128 picture. Lit pixels have the
// value 1, the rest 0.
#pragma once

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

// Not constexpr: a picture that reaches it cannot be drawn at build time,
// which stops the build.
inline void cannot_draw() {}

constexpr const glyph &find_glyph(char letter) {
    for (const glyph &g : FONT)
        if (g.letter == letter)
            return g;
    cannot_draw(); // a letter the font lacks
    return FONT[0];
}

constexpr void light(lcd_picture &picture, int x, int y) {
    uint8_t &pair = picture.pixels[static_cast<size_t>(y) * (LCD_WIDTH / 2) + x / 2];
    pair = static_cast<uint8_t>(pair | (x % 2 == 0 ? 0x10 : 0x01));
}

constexpr lcd_picture render(const char *line) {
    lcd_picture picture{};
    picture.zero = 0;
    picture.bits_per_pixel = 4;
    picture.width[0] = static_cast<uint8_t>(LCD_WIDTH);
    picture.height[0] = static_cast<uint8_t>(LCD_HEIGHT);

    int letters = 0;
    while (line[letters] != '\0')
        ++letters;
    const int width = (letters * ADVANCE - 1) * SCALE;
    const int left = (static_cast<int>(LCD_WIDTH) - width) / 2;
    const int top = (static_cast<int>(LCD_HEIGHT) - GLYPH_HEIGHT * SCALE) / 2;
    if (left < 0)
        cannot_draw(); // wider than the picture

    for (int i = 0; i < letters; ++i) {
        const glyph &g = find_glyph(line[i]);
        for (int row = 0; row < GLYPH_HEIGHT; ++row)
            for (int column = 0; column < GLYPH_WIDTH; ++column)
                if (g.rows[row][column] == '#')
                    for (int dy = 0; dy < SCALE; ++dy)
                        for (int dx = 0; dx < SCALE; ++dx)
                            light(picture, left + (i * ADVANCE + column) * SCALE + dx,
                                  top + row * SCALE + dy);
    }
    return picture;
}

} // namespace lcd_text
