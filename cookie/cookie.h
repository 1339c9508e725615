// The FOTA cookie at the start of "scrub", and the get/set/clear commands.
#pragma once

#include <cstddef>

constexpr unsigned char FOTA_COOKIE[4] = {0x43, 0x53, 0x64, 0x64}; // "CSdd"
constexpr const char *COOKIE_PARTITION = "scrub";                  // the cookie is at its start

// The cookie lives in the first page of the first usable block of "scrub":
// the first block the kernel does not report bad. Set and clear rewrite that
// block and read the page back; 0, or -1.
int set_fota_cookie_mtd();
int reset_fota_cookie_mtd();
// The first len (1 .. page size) bytes of "scrub" into buf: 0, or -1. A
// first usable block that fails its read or its ECC is not passed over: the
// read fails (errno EBADMSG) after "FOTA cookie block cannot be read\n".
int read_fota_cookie_mtd(char *buf, size_t len);

// Before a write that the cookie hands over: a set cookie is cleared (a clear
// one costs no write to "scrub"), and *was_set tells which it was. A cookie
// block that cannot be read is cleared too and counts as not set. Without a
// "scrub" there is nothing to clear. -1 after "clear fota flag failed\n" or
// "read fota flag failed\n": the write must not start.
int clear_fota_cookie_if_set(bool *was_set);

// The commands; each returns its exit status, 0. A "get" that cannot read
// the cookie prints no digits and says so on standard error.
int upgrader_get();
int upgrader_set();
int upgrader_clear();
