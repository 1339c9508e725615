/* oled-draw: a lab client of the display /dev/oled. It reads a picture file
 * (byte 2 the width, byte 4 the height, the pixels from byte 6 on), opens
 * /dev/oled for reading and writing and issues the plain ioctl request 4
 * with the address of a seven-word draw record filled from the picture: the
 * address of its byte 6, 0, 0, width, height, width, height.
 *
 *   oled-draw [-r REQUEST] PICTURE [WORD0 WORD1 WORD2 WORD3 WORD4 WORD5 WORD6]
 *
 * Seven words after the picture replace the record (numbers, "-" for the
 * pixel address); -r issues another request number. Exits 0 when the ioctl
 * succeeds, 1 with a message when the open or the ioctl fails, 2 for a bad
 * command line or an unreadable picture. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int usage(void) {
    fprintf(stderr, "usage: oled-draw [-r REQUEST] PICTURE [WORD0 ... WORD6]\n");
    return 2;
}

static int number(const char *text, unsigned long *value) {
    char *end;
    errno = 0;
    *value = strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && *value <= UINT32_MAX ? 0 : -1;
}

int main(int argc, char **argv) {
    unsigned long request = 4;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-r") == 0) {
        if (number(argv[i + 1], &request) < 0)
            return usage();
        i += 2;
    }
    if (argc - i != 1 && argc - i != 8)
        return usage();

    int pic = open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (pic < 0 || fstat(pic, &st) < 0 || st.st_size < 6) {
        fprintf(stderr, "oled-draw: %s: not a picture\n", argv[i]);
        return 2;
    }
    unsigned char *picture = malloc((size_t)st.st_size);
    if (picture == NULL || read(pic, picture, (size_t)st.st_size) != st.st_size) {
        fprintf(stderr, "oled-draw: %s: cannot read\n", argv[i]);
        return 2;
    }
    close(pic);

    uint32_t record[7] = {
        (uint32_t)(uintptr_t)(picture + 6), 0, 0, picture[2], picture[4], picture[2], picture[4]};
    if (argc - i == 8) {
        for (int w = 0; w < 7; w++) {
            unsigned long value;
            const char *text = argv[i + 1 + w];
            if (strcmp(text, "-") == 0)
                continue;
            if (number(text, &value) < 0)
                return usage();
            record[w] = (uint32_t)value;
        }
    }

    int fd = open("/dev/oled", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "oled-draw: /dev/oled: %s\n", strerror(errno));
        return 1;
    }
    if (ioctl(fd, request, record) < 0) {
        fprintf(stderr, "oled-draw: ioctl: %s\n", strerror(errno));
        close(fd);
        return 1;
    }
    close(fd);
    free(picture);
    return 0;
}
