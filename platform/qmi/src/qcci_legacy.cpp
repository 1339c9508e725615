// libqcci_legacy.so.1: the synchronous QMI client. Each client owns one
// stream connection to the modem; a request is one frame out and one frame
// back, waited for with a real poll up to the caller's time-out.
#include "qmi/qmi_client.h"
#include "wire.h"

namespace {

constexpr int CONNECT_TIMEOUT_MS = 2000;
constexpr int MAX_CLIENTS = 8;

struct client {
    bool open;
    int fd;
    uint32_t transaction;
};

client g_clients[MAX_CLIENTS];

// The open client behind handle, or null: only handles given out by
// qmi_client_init and not yet released are accepted.
client *find_client(void *handle) {
    for (client &c : g_clients) {
        if (&c == handle && c.open)
            return &c;
    }
    return nullptr;
}

} // namespace

extern "C" int qmi_client_init(const char *connection, void *service_object, qmi_indication_fn,
                               void *, void **handle) {
    if (connection == nullptr || handle == nullptr || service_object == nullptr)
        return QMI_ERR_BAD_ARGUMENT;
    const auto *service = static_cast<const wire::service_object *>(service_object);
    if (service->magic != wire::SERVICE_MAGIC)
        return QMI_ERR_BAD_ARGUMENT;
    size_t name_length = strlen(connection);
    if (name_length > 64)
        return QMI_ERR_BAD_ARGUMENT;

    client *slot = nullptr;
    for (client &c : g_clients) {
        if (!c.open) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr)
        return QMI_ERR_TOO_MANY;

    int fd = wire::connect_to(wire::socket_path());
    if (fd < 0)
        return QMI_ERR_NO_MODEM;
    char payload[4 + 64];
    memcpy(payload, &service->service_id, 4);
    memcpy(payload + 4, connection, name_length);
    wire::request header = {wire::KIND_CONNECT, 1, 0, static_cast<uint32_t>(4 + name_length), 0};
    wire::reply answer;
    int rc = wire::send_request(fd, header, payload);
    if (rc == 0)
        rc = wire::receive_reply(fd, header.transaction, &answer, nullptr, 0,
                                 wire::now_ms() + CONNECT_TIMEOUT_MS);
    if (rc != 0 || answer.code != QMI_ERR_NONE) {
        close(fd);
        if (rc == -2)
            return QMI_ERR_TIMEOUT;
        return rc != 0 ? QMI_ERR_INTERNAL : answer.code;
    }
    slot->open = true;
    slot->fd = fd;
    slot->transaction = 1;
    *handle = slot;
    return QMI_ERR_NONE;
}

extern "C" int qmi_client_release(void *handle) {
    client *c = find_client(handle);
    if (c == nullptr)
        return QMI_ERR_INVALID_HANDLE;
    close(c->fd);
    c->open = false;
    c->fd = -1;
    return QMI_ERR_NONE;
}

extern "C" int qmi_client_send_msg_sync(void *handle, unsigned int message_id, void *request,
                                        unsigned int request_length, void *response,
                                        unsigned int response_length, unsigned int timeout_ms) {
    client *c = find_client(handle);
    if (c == nullptr)
        return QMI_ERR_INVALID_HANDLE;
    if ((request == nullptr && request_length > 0) || response == nullptr ||
        request_length > wire::MAX_PAYLOAD || response_length > wire::MAX_PAYLOAD)
        return QMI_ERR_BAD_ARGUMENT;

    int64_t deadline = wire::now_ms() + static_cast<int64_t>(timeout_ms);
    wire::request header = {wire::KIND_MESSAGE, ++c->transaction, message_id, request_length,
                            response_length};
    if (wire::send_request(c->fd, header, request) != 0)
        return QMI_ERR_INTERNAL;

    // The answer is collected aside so that a failed exchange leaves the
    // caller's response record as it was.
    unsigned char answer[wire::MAX_PAYLOAD];
    wire::reply reply_header;
    int rc = wire::receive_reply(c->fd, header.transaction, &reply_header, answer, sizeof answer,
                                 deadline);
    if (rc == -2)
        return QMI_ERR_TIMEOUT;
    if (rc != 0)
        return QMI_ERR_INTERNAL;
    if (reply_header.code != QMI_ERR_NONE)
        return reply_header.code;
    if (reply_header.length != response_length)
        return QMI_ERR_INTERNAL;
    memcpy(response, answer, response_length);
    return QMI_ERR_NONE;
}
