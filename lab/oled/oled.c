/* oled: the lab device's display, the character device /dev/oled served
 * through CUSE (libfuse3's low-level CUSE API). It knows one request, the
 * plain ioctl number 4 with the address of a draw record of seven 32-bit
 * words:
 *
 *   0  address of the first pixel byte   3  width    5  width again
 *   1  0 (column of the origin)          4  height   6  height again
 *   2  0 (row of the origin)
 *
 * Pixels are 4 bits each, row by row without padding between rows, the high
 * nibble of a byte being the left pixel: width * height / 2 bytes. Only
 * whole-screen frames from the origin are drawn, so words 1 and 2 must be 0
 * and words 5 and 6 must repeat 3 and 4. Width and height must be at least 1,
 * their product even and at most MAX_PIXELS; anything else is refused with
 * EINVAL and draws nothing. Any other request is refused with ENOTTY.
 *
 * Each drawn frame is saved as FRAME_DIR/frame-NNNN.pgm (NNNN from 0001): a
 * binary PGM ("P5"), maxval 255, pixel value v stored as v * 17. A frame is
 * written aside and renamed, so a reader never sees half of one. Every
 * request leaves one line on standard error.
 *
 * The record and the pixels live in the caller's memory, so the ioctl is
 * unrestricted and fetched with the retry protocol: the first call asks for
 * the record, the next for the record and the pixels it names; a record that
 * changed in between is simply asked for again.
 *
 * Runs in the foreground, single-threaded, until killed: oled [-d] */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <cuse_lowlevel.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define DRAW_REQUEST 4
#define RECORD_SIZE 28
#define MAX_PIXELS (256u * 512u) /* 64 KiB of pixel bytes, well within one CUSE request */
#define FRAME_DIR "/tmp/oled"

static unsigned frames;

struct draw_record {
    uint32_t word[7];
};

static void load_record(struct draw_record *rec, const void *bytes) {
    memcpy(rec->word, bytes, RECORD_SIZE); /* the caller's own byte order */
}

/* The number of pixel bytes the record names, or 0 when it is refused. */
static size_t pixel_bytes(const struct draw_record *rec) {
    const uint32_t *w = rec->word;
    uint64_t pixels = (uint64_t)w[3] * w[4];
    if (w[1] != 0 || w[2] != 0 || w[5] != w[3] || w[6] != w[4])
        return 0;
    if (w[3] == 0 || w[4] == 0 || pixels % 2 != 0 || pixels > MAX_PIXELS)
        return 0;
    return (size_t)(pixels / 2);
}

static int write_all(int fd, const void *buf, size_t len) {
    const char *p = buf;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Saves one frame; 0 or an errno value. */
static int save_frame(unsigned number, unsigned width, unsigned height, const unsigned char *pixels,
                      size_t count) {
    char path[64], aside[72], header[32];
    static unsigned char gray[MAX_PIXELS];
    int len = snprintf(header, sizeof header, "P5\n%u %u\n255\n", width, height);
    snprintf(path, sizeof path, FRAME_DIR "/frame-%04u.pgm", number);
    snprintf(aside, sizeof aside, "%s.part", path);
    for (size_t i = 0; i < count; i++) {
        gray[2 * i] = (unsigned char)((pixels[i] >> 4) * 17);
        gray[2 * i + 1] = (unsigned char)((pixels[i] & 15) * 17);
    }
    int fd = open(aside, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int err = 0;
    if (write_all(fd, header, (size_t)len) < 0 || write_all(fd, gray, 2 * count) < 0)
        err = errno ? errno : EIO;
    if (close(fd) < 0 && err == 0)
        err = errno;
    if (err == 0 && rename(aside, path) < 0)
        err = errno;
    if (err != 0)
        unlink(aside);
    return err;
}

static void oled_open(fuse_req_t req, struct fuse_file_info *fi) {
    fuse_reply_open(req, fi);
}

static void oled_ioctl(fuse_req_t req, int cmd, void *arg, struct fuse_file_info *fi,
                       unsigned flags, const void *in_buf, size_t in_bufsz, size_t out_bufsz) {
    (void)fi;
    (void)flags;
    (void)out_bufsz;
    if ((unsigned)cmd != DRAW_REQUEST) {
        fprintf(stderr, "oled: request %u refused\n", (unsigned)cmd);
        fuse_reply_err(req, ENOTTY);
        return;
    }
    struct iovec want[2] = {{arg, RECORD_SIZE}, {NULL, 0}};
    if (in_bufsz < RECORD_SIZE) {
        fuse_reply_ioctl_retry(req, want, 1, NULL, 0);
        return;
    }
    struct draw_record rec;
    load_record(&rec, in_buf);
    size_t count = pixel_bytes(&rec);
    if (count == 0) {
        const uint32_t *w = rec.word;
        fprintf(stderr, "oled: record refused: %u %u %u %u %u %u %u\n", (unsigned)w[0],
                (unsigned)w[1], (unsigned)w[2], (unsigned)w[3], (unsigned)w[4], (unsigned)w[5],
                (unsigned)w[6]);
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (in_bufsz != RECORD_SIZE + count) {
        want[1].iov_base = (void *)(uintptr_t)rec.word[0];
        want[1].iov_len = count;
        fuse_reply_ioctl_retry(req, want, 2, NULL, 0);
        return;
    }
    unsigned number = frames + 1;
    int err = save_frame(number, rec.word[3], rec.word[4],
                         (const unsigned char *)in_buf + RECORD_SIZE, count);
    if (err != 0) {
        fprintf(stderr, "oled: frame %04u not saved (%s)\n", number, strerror(err));
        fuse_reply_err(req, err);
        return;
    }
    frames = number;
    fprintf(stderr, "oled: frame %04u %ux%u\n", number, (unsigned)rec.word[3],
            (unsigned)rec.word[4]);
    fuse_reply_ioctl(req, 0, NULL, 0);
}

static const struct cuse_lowlevel_ops oled_ops = {
    .open = oled_open,
    .ioctl = oled_ioctl,
};

int main(int argc, char **argv) {
    setvbuf(stderr, NULL, _IOLBF, 0);
    if (mkdir(FRAME_DIR, 0755) < 0 && errno != EEXIST) {
        fprintf(stderr, "oled: cannot create " FRAME_DIR " (%s)\n", strerror(errno));
        return 1;
    }
    const char *dev_info[] = {"DEVNAME=oled"};
    struct cuse_info ci = {
        .dev_info_argc = 1,
        .dev_info_argv = dev_info,
        .flags = CUSE_UNRESTRICTED_IOCTL,
    };
    /* Foreground, single-threaded; -d (libfuse's debug output) passes through. */
    char *args[5] = {argv[0], "-f", "-s", NULL, NULL};
    int n = 3;
    if (argc == 2 && strcmp(argv[1], "-d") == 0)
        args[n++] = "-d";
    else if (argc != 1) {
        fprintf(stderr, "usage: oled [-d]\n");
        return 2;
    }
    return cuse_lowlevel_main(n, args, &ci, &oled_ops, NULL);
}
