// upgrader: the device's firmware upgrade tool. With exactly one word it runs
// that command; with none (or two and more) it flashes an image from stdin.
#include <csignal>
#include <cstring>

#include "cookie/cookie.h"
#include "frontend/flashing.h"
#include "frontend/uplog.h"
#include "image/uncompress.h"
#include "nv/backup.h"
#include "nv/restore.h"

namespace {

struct command {
    const char *word;
    int (*run)();
};

// Compared in this order, as whole, case-sensitive words.
const command COMMANDS[] = {
    {"uncompress", upgrader_uncompress},
    {"restore", upgrader_restore},
    {"backup", upgrader_backup},
    {"get", upgrader_get},
    {"set", upgrader_set},
    {"clear", upgrader_clear},
};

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
            return c.run();
    }
    return -1;
}
