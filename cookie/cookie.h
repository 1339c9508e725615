// The FOTA cookie at the start of "scrub", and the get/set/clear commands.
#pragma once

#include <cstddef>

constexpr unsigned char FOTA_COOKIE[4] = {0x43, 0x53, 0x64, 0x64}; // "CSdd"
constexpr const char *COOKIE_PARTITION = "scrub";                  // the cookie is at its start

int set_fota_cookie_mtd();   // 0, or -1
int reset_fota_cookie_mtd(); // 0, or -1
// The first len (1 .. page size) bytes of "scrub" into buf: 0, or -1.
int read_fota_cookie_mtd(char *buf, size_t len);

// Before a write that the cookie hands over: a set cookie is cleared (a clear
// one costs no write to "scrub"), and *was_set tells which it was. Without a
// "scrub" there is nothing to clear. -1 after "clear fota flag failed\n" or
// "read fota flag failed\n": the write must not start.
int clear_fota_cookie_if_set(bool *was_set);

// The commands; each returns its exit status.
int upgrader_get();
int upgrader_set();
int upgrader_clear();
