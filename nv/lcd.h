// The device's display, "/dev/oled": the two result pictures of the restore
// and the request that draws a picture.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LCD_PICTURE_HEADER_SIZE = 6;
constexpr size_t LCD_WIDTH = 128;
constexpr size_t LCD_HEIGHT = 128;
constexpr size_t LCD_PIXEL_BYTES = LCD_WIDTH * LCD_HEIGHT / 2;
constexpr size_t LCD_PICTURE_SIZE = LCD_PICTURE_HEADER_SIZE + LCD_PIXEL_BYTES; // 8198

// A picture as the display driver takes it: a six-byte header, then the
// pixels row by row, two 4-bit pixels a byte, the left one in the high
// nibble. Bytes only, so the layout is the same on every build.
struct lcd_picture {
    uint8_t zero;                    // 0, not read
    uint8_t bits_per_pixel;          // 4, not read
    uint8_t width[2];                // little-endian
    uint8_t height[2];               // little-endian
    uint8_t pixels[LCD_PIXEL_BYTES]; // 64 bytes a row
};
static_assert(sizeof(lcd_picture) == LCD_PICTURE_SIZE);

// The request that draws a picture: a plain number, not an encoded request.
constexpr unsigned long LCD_DRAW = 4;

// The argument of LCD_DRAW: seven words, 28 bytes on the device. Word 0 is
// the address of the first pixel byte and is as wide as a pointer, so on a
// 64-bit host build it takes 8 bytes and the record 32 (the six 32-bit words
// at offsets 8 to 28); on the 32-bit device every word is 32 bits.
struct lcd_draw_args {
    uintptr_t pixels;      // word 0: the picture's address + 6
    uint32_t zero[2];      // words 1, 2: 0
    uint32_t width;        // word 3: header byte 2
    uint32_t height;       // word 4: header byte 4
    uint32_t width_again;  // word 5: header byte 2
    uint32_t height_again; // word 6: header byte 4
};
static_assert(sizeof(void *) != 4 || sizeof(lcd_draw_args) == 28);

// A result picture of the restore as the binary holds it: one line of text
// (nv/lcd_text.h), drawn into a 128 x 128 lcd_picture of the pixel values 0
// and 1 when it is shown. Drawn, it is the same 8198 bytes on every build.
struct lcd_text_picture {
    const char *line;
};

extern const lcd_text_picture gImage_100;    // success
extern const lcd_text_picture gImage_failed; // failure

// Draws the picture into frame, header and pixels: what the display is given.
// The device, upgrader-tool and lcd-pictures all draw with this.
void lcd_draw_text(const lcd_text_picture &picture, lcd_picture *frame);

// Waits up to about 11 s for "/dev/oled" and draws the picture on it.
// -1 when the device is still absent; 0 otherwise, also when it cannot be
// opened (then nothing is drawn).
int lcd_show(const lcd_picture *picture);

// The same for a result picture, drawn first into the process's one display
// frame, which holds it until the next such call.
int lcd_show(const lcd_text_picture *picture);
