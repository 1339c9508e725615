// The picture the restore shows when it failed.
#include "nv/lcd.h"
#include "nv/lcd_text.h"

constinit const lcd_text_picture gImage_failed = lcd_text::text_picture("FAILED");
