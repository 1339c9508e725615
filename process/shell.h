// The device's commands that run through the shell: "notifier progress N",
// "cfg init", "touch /set dm_usb_debug_mode ", "cfg clear".
#pragma once

// Runs the command line through the shell as system() does and returns its
// result, with standard input from "/dev/null" for the command: a flashing's
// standard input is the image, and a command that read it would eat image
// bytes. The upgrader's own standard input is the same again afterwards.
int run_shell(const char *command);
