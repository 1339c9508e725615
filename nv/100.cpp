// The picture the restore shows when it succeeded.
#include "nv/lcd.h"
#include "nv/lcd_text.h"

constinit const lcd_text_picture gImage_100 = lcd_text::text_picture("SUCCESS");
