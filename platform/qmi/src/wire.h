// The link between the QMI client libraries and the modem emulator: a UNIX
// stream socket carrying small frames, all fields in host byte order (both
// ends run on the same machine).
//
//   request: wire_request, then request_length payload bytes
//   reply:   wire_reply, then length payload bytes
//
// The socket is $QMI_MODEM_SOCKET, by default "/tmp/qmi-modem.sock".
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wire {

constexpr const char *DEFAULT_SOCKET = "/tmp/qmi-modem.sock";
constexpr uint32_t MAX_PAYLOAD = 16384;

enum kind : uint32_t {
    KIND_HELLO = 0x51484c4f,   // qmi_init: is there a modem?
    KIND_CONNECT = 0x51434f4e, // qmi_client_init: payload = service id (4) + connection name
    KIND_MESSAGE = 0x514d5347, // qmi_client_send_msg_sync: payload = the request record
    KIND_RELEASE = 0x5152454c, // qmi_release: the library goes down
    KIND_STOP = 0x5153544f,    // qmi-modem stop
    KIND_FLUSH = 0x51464c53,   // qmi-modem: store what you hold before I look
};

struct request {
    uint32_t kind;
    uint32_t transaction;
    uint32_t message_id;
    uint32_t request_length;  // payload bytes that follow
    uint32_t response_length; // size of the caller's response record
};

struct reply {
    uint32_t kind;
    uint32_t transaction;
    int32_t code;    // 0, or one of the QMI_ERR_* codes
    uint32_t length; // payload bytes that follow: the response record
};

// The service objects handed out by libqmiservices.
constexpr uint32_t SERVICE_MAGIC = 0x51535643;
constexpr uint32_t SERVICE_DMS = 2;
struct service_object {
    uint32_t magic;
    uint32_t service_id;
    int32_t major;
    int32_t minor;
    int32_t tool;
};

inline const char *socket_path() {
    const char *path = getenv("QMI_MODEM_SOCKET");
    return (path != nullptr && path[0] != '\0') ? path : DEFAULT_SOCKET;
}

inline int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A connected stream socket to path, or -1.
inline int connect_to(const char *path) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Sends all bytes; never raises SIGPIPE. 0, or -1.
inline int send_all(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Receives exactly length bytes before the monotonic deadline (ms; negative:
// no deadline). 0; -1 on a closed or broken link; -2 when the deadline passed.
inline int receive_all(int fd, void *data, size_t length, int64_t deadline) {
    char *p = static_cast<char *>(data);
    while (length > 0) {
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return -2;
            wait = static_cast<int>(left);
        }
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            return -2;
        ssize_t n = recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Sends one request frame with its payload. 0, or -1.
inline int send_request(int fd, const request &header, const void *payload) {
    if (send_all(fd, &header, sizeof header) != 0)
        return -1;
    if (header.request_length > 0 && send_all(fd, payload, header.request_length) != 0)
        return -1;
    return 0;
}

// Waits for the reply to transaction, dropping late replies to earlier ones,
// and stores up to room payload bytes (the rest is read and dropped).
// 0; -1 on a broken link or a malformed frame; -2 on time-out.
inline int receive_reply(int fd, uint32_t transaction, reply *header, void *payload, size_t room,
                         int64_t deadline) {
    for (;;) {
        int rc = receive_all(fd, header, sizeof *header, deadline);
        if (rc != 0)
            return rc;
        if (header->length > MAX_PAYLOAD)
            return -1;
        char scratch[256];
        uint32_t left = header->length;
        char *out = static_cast<char *>(payload);
        size_t out_room = header->transaction == transaction ? room : 0;
        while (left > 0) {
            if (out_room > 0) {
                size_t n = left < out_room ? left : out_room;
                rc = receive_all(fd, out, n, deadline);
                out += n;
                out_room -= n;
                left -= static_cast<uint32_t>(n);
            } else {
                size_t n = left < sizeof scratch ? left : sizeof scratch;
                rc = receive_all(fd, scratch, n, deadline);
                left -= static_cast<uint32_t>(n);
            }
            if (rc != 0)
                return rc;
        }
        if (header->transaction == transaction)
            return 0;
    }
}

} // namespace wire
