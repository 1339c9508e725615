/* asuser UID COMMAND [ARG...]: runs COMMAND as the user and group UID, with
 * no supplementary groups: a local user of the lab device, which has no user
 * database (busybox's su and chpst need one). */
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: asuser UID COMMAND [ARG...]\n");
        return 2;
    }
    char *end;
    unsigned long id = strtoul(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || id == 0) {
        fprintf(stderr, "asuser: '%s' is not a user id other than root's\n", argv[1]);
        return 2;
    }
    if (setgroups(0, NULL) != 0 || setgid((gid_t)id) != 0 || setuid((uid_t)id) != 0) {
        fprintf(stderr, "asuser: %s\n", strerror(errno));
        return 1;
    }
    execvp(argv[2], argv + 2);
    fprintf(stderr, "asuser: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
