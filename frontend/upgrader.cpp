// upgrader: the device's firmware upgrade tool. With exactly one word it runs
// that command; with none (or two and more) it flashes an image from stdin.
#include <csignal>
#include <cstring>

#include "cookie/cookie.h"
#include "frontend/flashing.h"
#include "image/uncompress.h"
#include "image/verify.h"
#include "nv/backup.h"
#include "nv/restore.h"
#include "process/lock.h"
#include "process/uplog.h"

namespace {

struct command {
    const char *word;
    int (*run)();
    bool locked; // changes flash, modem items or file systems: one at a time
    // Run instead when another upgrader holds the lock; its result is the
    // exit status.
    int (*refused)();
};

int refused_failure() {
    return -1;
}

int refused_quietly() {
    return 0;
}

// "set" hands over whatever "firmware" holds. On a device with keys that is
// only an image that passes the verification "uncompress" makes, checksum
// and signature: a refused one leaves the cookie as it was.
int upgrader_set_verified() {
    if (verify_signed_firmware_image() != 0) {
        uplog_write("failed to set fota\n");
        return 0;
    }
    return upgrader_set();
}

// Compared in this order, as whole, case-sensitive words. A refused command
// ends with its own failure status: -1 for "uncompress", 0 for the commands
// whose status is always 0; a refused "restore" also shows its failure
// picture, the one outcome its caller can see.
const command COMMANDS[] = {
    {"uncompress", upgrader_uncompress, true, refused_failure},
    {"restore", upgrader_restore, true, upgrader_restore_refused},
    {"backup", upgrader_backup, true, refused_quietly},
    {"get", upgrader_get, false, refused_quietly},
    {"set", upgrader_set_verified, true, refused_quietly},
    {"clear", upgrader_clear, true, refused_quietly},
};

int run_command(const command &c) {
    if (!c.locked)
        return c.run();
    upgrader_lock_guard lock;
    if (lock.fd < 0)
        return c.refused();
    return c.run();
}

// A reader of standard output or error that went away must not end a run
// half-way through the flash: the write fails and the run goes on. Caught
// rather than ignored, so the commands a run starts get the default again.
void on_broken_pipe(int) {}

} // namespace

int main(int argc, char **argv) {
    struct sigaction broken_pipe = {};
    broken_pipe.sa_handler = on_broken_pipe;
    sigemptyset(&broken_pipe.sa_mask);
    sigaction(SIGPIPE, &broken_pipe, nullptr);
    uplog_write("Upgrader enter 201412121111\n");
    if (argc != 2)
        flash_firmware();
    for (const command &c : COMMANDS) {
        if (strcmp(argv[1], c.word) == 0)
            return run_command(c);
    }
    return -1;
}
