// The FOTA cookie at the start of "scrub", and the get/set/clear commands.
#pragma once

#include <cstddef>

constexpr unsigned char FOTA_COOKIE[4] = {0x43, 0x53, 0x64, 0x64}; // "CSdd"
constexpr const char *COOKIE_PARTITION = "scrub";                  // the cookie is at its start

int set_fota_cookie_mtd();   // 0, or -1
int reset_fota_cookie_mtd(); // 0, or -1
// The first len (1 .. page size) bytes of "scrub" into buf: 0, or -1.
int read_fota_cookie_mtd(char *buf, size_t len);

// The commands; each returns its exit status.
int upgrader_get();
int upgrader_set();
int upgrader_clear();
