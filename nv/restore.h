// The NV restore: the record stream in "fota" written back to the modem, and
// the "restore" command that shows its outcome on the display.
#pragma once

// 0 when the stream's end tag was reached; -1 when the restore cannot start,
// a field cannot be read, a block of the stream had to be passed over, a
// record is too long, a tag is unknown or the trailer of a marked stream does
// not match. The stream is read through once before anything is written:
// on such a fault nothing goes to the modem. Items the modem refuses are
// skipped. Expects init_qmi() to have been called.
int restore_nvinfo();

// The "restore" command: always 0.
int upgrader_restore();
