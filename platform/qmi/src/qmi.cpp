// libqmi.so.1: the QMI message library. Bringing it up asks the modem (the
// emulator behind the socket) whether it is there at all.
#include "qmi/qmi_client.h"
#include "wire.h"

namespace {

constexpr int HELLO_TIMEOUT_MS = 2000;
constexpr int MAX_HANDLES = 16;

bool g_live[MAX_HANDLES + 1]; // index = handle; 0 is never handed out
uint32_t g_transaction;

// Tells the modem that the library comes up (KIND_HELLO) or goes down.
// QMI_ERR_NONE when the modem answered, else an error code.
int tell_modem(uint32_t kind) {
    int fd = wire::connect_to(wire::socket_path());
    if (fd < 0)
        return QMI_ERR_NO_MODEM;
    wire::request header = {kind, ++g_transaction, 0, 0, 0};
    wire::reply answer;
    int code = QMI_ERR_NO_MODEM;
    if (wire::send_request(fd, header, nullptr) == 0 &&
        wire::receive_reply(fd, header.transaction, &answer, nullptr, 0,
                            wire::now_ms() + HELLO_TIMEOUT_MS) == 0)
        code = answer.code;
    close(fd);
    return code;
}

} // namespace

extern "C" int qmi_init(qmi_event_fn, void *) {
    int code = tell_modem(wire::KIND_HELLO);
    if (code != QMI_ERR_NONE)
        return code < 0 ? code : QMI_ERR_INTERNAL;
    for (int handle = 1; handle <= MAX_HANDLES; ++handle) {
        if (!g_live[handle]) {
            g_live[handle] = true;
            return handle;
        }
    }
    return QMI_ERR_TOO_MANY;
}

extern "C" int qmi_release(int handle) {
    if (handle < 1 || handle > MAX_HANDLES || !g_live[handle])
        return QMI_ERR_INVALID_HANDLE;
    g_live[handle] = false;
    tell_modem(wire::KIND_RELEASE); // a modem that is gone does not stop the release
    return QMI_ERR_NONE;
}
