// Flashing of a firmware image from standard input into "firmware".
#pragma once

// Ends the process: 0 when the image, the NV backup and the cookie are in
// flash, -1 (255) after the first failure.
[[noreturn]] void flash_firmware();
