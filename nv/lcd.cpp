#include "nv/lcd.h"

#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "nv/lcd_text.h"

namespace {

constexpr const char *DISPLAY = "/dev/oled";
constexpr int DISPLAY_TESTS = 10;

// The frame a result picture is drawn into: in the zero-filled data, so it
// takes no room in the binary and no memory until a picture is shown.
lcd_picture frame;

const lcd_text::packed_glyph &find_glyph(char letter) {
    for (const lcd_text::packed_glyph &g : lcd_text::PACKED_FONT.glyphs)
        if (g.letter == letter)
            return g;
    return lcd_text::PACKED_FONT.glyphs[0]; // never: the build checks every line
}

void light(lcd_picture *picture, int x, int y) {
    uint8_t &pair = picture->pixels[static_cast<size_t>(y) * (LCD_WIDTH / 2) + x / 2];
    pair = static_cast<uint8_t>(pair | (x % 2 == 0 ? 0x10 : 0x01));
}

bool display_present() {
    return access(DISPLAY, F_OK) == 0;
}

} // namespace

void lcd_draw_text(const lcd_text_picture &picture, lcd_picture *out) {
    using namespace lcd_text;
    memset(out, 0, sizeof *out);
    out->bits_per_pixel = 4;
    out->width[0] = static_cast<uint8_t>(LCD_WIDTH);
    out->height[0] = static_cast<uint8_t>(LCD_HEIGHT);
    const int letters = letters_of(picture.line);
    const int width = (letters * ADVANCE - 1) * SCALE;
    const int left = (static_cast<int>(LCD_WIDTH) - width) / 2;
    const int top = (static_cast<int>(LCD_HEIGHT) - GLYPH_HEIGHT * SCALE) / 2;
    for (int i = 0; i < letters; ++i) {
        const packed_glyph &g = find_glyph(picture.line[i]);
        for (int row = 0; row < GLYPH_HEIGHT; ++row)
            for (int column = 0; column < GLYPH_WIDTH; ++column)
                if ((g.rows[row] >> (GLYPH_WIDTH - 1 - column) & 1) != 0)
                    for (int dy = 0; dy < SCALE; ++dy)
                        for (int dx = 0; dx < SCALE; ++dx)
                            light(out, left + (i * ADVANCE + column) * SCALE + dx,
                                  top + row * SCALE + dy);
    }
}

int lcd_show(const lcd_text_picture *picture) {
    lcd_draw_text(*picture, &frame);
    return lcd_show(&frame);
}

int lcd_show(const lcd_picture *picture) {
    // The display driver may come up after us: test, then wait a second.
    for (int i = 0; i < DISPLAY_TESTS; ++i) {
        if (display_present())
            break;
        sleep(1);
    }
    sleep(1);
    if (!display_present())
        return -1;

    lcd_draw_args args{};
    args.pixels = reinterpret_cast<uintptr_t>(picture->pixels);
    args.width = picture->width[0];
    args.height = picture->height[0];
    args.width_again = picture->width[0];
    args.height_again = picture->height[0];

    int fd = open(DISPLAY, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ioctl(fd, LCD_DRAW, &args); // the driver's answer is not followed
    close(fd);
    return 0;
}
