#include "nv/lcd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char *DISPLAY = "/dev/oled";
constexpr int DISPLAY_TESTS = 10;

bool display_present() {
    return access(DISPLAY, F_OK) == 0;
}

} // namespace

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
