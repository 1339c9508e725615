// The NV restore: the record stream in "fota" written back to the modem, and
// the "restore" command that shows its outcome on the display.
#pragma once

// 0 when the stream was read whole and checked, every record got an answer
// from the modem and at least one item was restored; -1 when the restore
// cannot start, the stream does not read back whole and checked (then
// nothing is written), the modem connection is not open (nothing is sent), a
// request got no answer, the stream holds no item or the modem refused every
// one. Items the modem refuses are skipped and counted in the log. Expects
// init_qmi() to have been called.
int restore_nvinfo();

// The picture of a restore's result: gImage_failed below 0, else gImage_100.
void show_restore_result(int restored);

// The "restore" command: always 0.
int upgrader_restore();

// A "restore" refused before it began (the lock): its caller sees the
// failure picture, as for a restore that failed.
int upgrader_restore_refused();
