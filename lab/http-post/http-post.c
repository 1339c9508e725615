// lab-http-post PORT HEAD BODY: sends the file HEAD (an HTTP request's
// header), then, once that is out, the file BODY to 127.0.0.1:PORT, every
// byte (busybox wget posts its data as a string, up to the first zero
// byte, and busybox nc loses bytes when the server reads slower than it
// writes), then copies the server's answer to standard output until the
// server closes. The ota-swupdate scenario posts an update to SWUpdate's
// web server with it, as the server's web page posts it. Exit status 0, or
// 1 with a line on standard error.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int put_all(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        buf += w;
        n -= (size_t)w;
    }
    return 0;
}

static int send_file(int sock, const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "lab-http-post: %s: %s\n", path, strerror(errno));
        return -1;
    }
    char buf[16384];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (r > 0 && put_all(sock, buf, (size_t)r) != 0)) {
            fprintf(stderr, "lab-http-post: sending %s: %s\n", path, strerror(errno));
            close(fd);
            return -1;
        }
        if (r == 0)
            break;
    }
    close(fd);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: lab-http-post PORT HEAD BODY\n");
        return 2;
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || connect(sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "lab-http-post: connect: %s\n", strerror(errno));
        return 1;
    }
    // The header alone first: SWUpdate 2022.12's web server loses body
    // bytes that come in one read with the header.
    if (send_file(sock, argv[2]) != 0)
        return 1;
    sleep(1);
    if (send_file(sock, argv[3]) != 0)
        return 1;
    shutdown(sock, SHUT_WR);
    char buf[4096];
    ssize_t r;
    while ((r = read(sock, buf, sizeof buf)) > 0)
        if (put_all(1, buf, (size_t)r) != 0)
            return 1;
    close(sock);
    return r < 0 ? 1 : 0;
}
