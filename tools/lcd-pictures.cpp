// lcd-pictures: writes the restore's two result pictures as the device
// draws them for the display, for tests, the lab and people.
//
//   lcd-pictures DIR
//
// DIR/gImage_100.bin and DIR/gImage_failed.bin: the raw 8198-byte pictures
// (six-byte header, then 4-bit pixels, the left one in the high nibble).
// DIR/gImage_100.pgm and DIR/gImage_failed.pgm: the same pixels as binary
// PGM images with maxval 1, for any image viewer.
#include <cstdio>
#include <string>

#include "nv/lcd.h"

namespace {

bool write_file(const std::string &path, const void *data, size_t size, const char *header) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        perror(path.c_str());
        return false;
    }
    bool ok = fputs(header, file) >= 0 && fwrite(data, 1, size, file) == size;
    ok = fclose(file) == 0 && ok;
    if (!ok)
        fprintf(stderr, "lcd-pictures: cannot write %s\n", path.c_str());
    return ok;
}

bool write_picture(const std::string &dir, const char *name, const lcd_text_picture &text) {
    const std::string base = dir + "/" + name;
    lcd_picture picture;
    lcd_draw_text(text, &picture);
    unsigned char grey[LCD_WIDTH * LCD_HEIGHT];
    for (size_t i = 0; i < LCD_PIXEL_BYTES; ++i) {
        grey[2 * i] = picture.pixels[i] >> 4;
        grey[2 * i + 1] = picture.pixels[i] & 0x0F;
    }
    char header[32];
    snprintf(header, sizeof header, "P5\n%zu %zu\n1\n", LCD_WIDTH, LCD_HEIGHT);
    return write_file(base + ".bin", &picture, sizeof picture, "") &&
           write_file(base + ".pgm", grey, sizeof grey, header);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lcd-pictures DIR\n");
        return 2;
    }
    bool ok = write_picture(argv[1], "gImage_100", gImage_100);
    ok = write_picture(argv[1], "gImage_failed", gImage_failed) && ok;
    return ok ? 0 : 1;
}
