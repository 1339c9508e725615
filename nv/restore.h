// The NV restore: the record stream in "fota" written back to the modem, and
// the "restore" command that shows its outcome on the display.
#pragma once

// 0 when the stream's end tag was reached; -1 when the restore cannot start,
// a field cannot be read, a record is too long or a tag is unknown. Items the
// modem refuses are skipped. Expects init_qmi() to have been called.
int restore_nvinfo();

// The "restore" command: always 0.
int upgrader_restore();
