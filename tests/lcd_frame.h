// What the display was given: the pixels behind a draw request's word 0, against a result
// picture drawn as the device draws it.
#pragma once

#include <cstring>

#include "nv/lcd.h"

inline bool lcd_frame_shows(const lcd_draw_args &args, const lcd_text_picture &picture) {
    static lcd_picture want;
    lcd_draw_text(picture, &want);
    return args.pixels != 0 &&
           memcmp(reinterpret_cast<const void *>(args.pixels), want.pixels, LCD_PIXEL_BYTES) == 0;
}
