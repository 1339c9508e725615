/*
 * Reads and writes single modem NV items, each as one synchronous QMI message over a connection
 * held in globals. init_qmi has to open that connection before an item is fetched or stored, and
 * uninit_qmi gives it up afterwards. Each exchange comes back as done, refused (the modem replied,
 * but without a usable success) or unanswered (the send itself failed). The backup relies on that
 * difference: it skips a refused item, while an unanswered one marks its stream as lesser.
 */
#include "nv/qmi_nv.h"

#include <cstddef>
#include <cstring>

#include "process/uplog.h"
#include "qmi/qmi_client.h"

int32_t qmi_handle = -1;
void *dms_service_obj = nullptr;
void *dms_user_handle = nullptr;
// True only from a successful init_qmi until the next init or uninit. Fetch and store do not test
// it; the backup does, to judge its stream.
bool dms_connected = false;

namespace {

constexpr uint32_t NV_VALUE_SIZE = 2048;
constexpr unsigned int NV_READ_MESSAGE = 0x1001;
constexpr unsigned int NV_WRITE_MESSAGE = 0x1002;
constexpr unsigned int QMI_TIMEOUT_MS = 5000;
constexpr const char *QMI_CONNECTION = "rmnet0";

struct nv_get_request {
    uint16_t id;
};

struct nv_get_response {
    int32_t result;
    int32_t error;
    uint8_t valid;
    uint8_t reserved[3];
    uint32_t length;
    uint8_t value[NV_VALUE_SIZE];
};

struct nv_set_request {
    uint16_t id;
    uint8_t valid;
    uint8_t reserved;
    uint32_t length;
    uint8_t value[NV_VALUE_SIZE];
};

struct nv_set_response {
    int32_t result;
    int32_t error;
};

// Requests and responses are handed to the client as raw structs with their sizeof, so a shifted
// field would change the message itself. For the write request, 2 + 1 + 1 + 4 + 2048 gives 2056.
static_assert(sizeof(nv_get_request) == 2);
static_assert(sizeof(nv_get_response) == 2064);
static_assert(offsetof(nv_get_response, result) == 0);
static_assert(offsetof(nv_get_response, error) == 4);
static_assert(offsetof(nv_get_response, valid) == 8);
static_assert(offsetof(nv_get_response, length) == 12);
static_assert(offsetof(nv_get_response, value) == 16);
static_assert(sizeof(nv_set_request) == 2056);
static_assert(offsetof(nv_set_request, id) == 0);
static_assert(offsetof(nv_set_request, valid) == 2);
static_assert(offsetof(nv_set_request, length) == 4);
static_assert(offsetof(nv_set_request, value) == 8);
static_assert(sizeof(nv_set_response) == 8);
static_assert(offsetof(nv_set_response, error) == 4);

} // namespace

int init_qmi() {
    dms_connected = false;
    qmi_handle = qmi_init(nullptr, nullptr);
    if (qmi_handle < 0) {
        uplog_write("qmi message library not initialized.");
        return qmi_handle;
    }
    dms_service_obj = dms_get_service_object_internal_v01(1, 19, 5);
    int rc = qmi_client_init(QMI_CONNECTION, dms_service_obj, nullptr, nullptr, &dms_user_handle);
    if (rc == 0) {
        dms_connected = true;
        return 0;
    }
    uplog_write("Error: connection not Initialized...Error Code:%d\n", rc);
    return -1;
}

int uninit_qmi() {
    dms_connected = false;
    if (qmi_client_release(dms_user_handle) < 0)
        uplog_write("Release not successful \n");
    else
        uplog_write("Qmi client release successful \n");
    if (qmi_handle >= 0)
        qmi_release(qmi_handle);
    return 0;
}

// On entry *length is the room in buffer, on done the value's length; with any other answer both
// stay untouched.
nv_answer qmi_fetch_nv(uint16_t id, void *buffer, uint32_t *length) {
    uplog_write("qmi_get_nv %d len %d, %d\n", id, static_cast<int>(*length),
                static_cast<int>(sizeof(nv_get_response)));
    nv_get_request request;
    nv_get_response response;
    memset(&request, 0, sizeof request);
    // Zeroed so that the log lines below print defined values even when no response arrives.
    memset(&response, 0, sizeof response);
    request.id = id;

    int rc = qmi_client_send_msg_sync(dms_user_handle, NV_READ_MESSAGE, &request, sizeof request,
                                      &response, sizeof response, QMI_TIMEOUT_MS);
    uplog_write("qmi_client_send_msg_sync rc %d result %d errno %d\n", rc, response.result,
                response.error);

    nv_answer answer = rc == 0 ? nv_answer::refused : nv_answer::unanswered;
    // An item length beyond the value field is outside the message format:
    // such an answer is refused rather than copied from past the record.
    if (rc == 0 && response.result == 0 && response.valid != 0 && response.length <= *length &&
        response.length <= NV_VALUE_SIZE) {
        // Both bounds matter: with room for 4096 bytes, a claimed length of 3000 passes the
        // caller's limit but not the 2048-byte field. A length of 0 counts as done and copies
        // nothing.
        memcpy(buffer, response.value, response.length);
        *length = response.length;
        answer = nv_answer::done;
    }
    uplog_write("qmi_get_nv nv_len  %d\n", static_cast<int>(response.length));
    uplog_write("qmi_get_nv result %d\n", answer == nv_answer::done ? 0 : -1);
    return answer;
}

int qmi_get_nv(uint16_t id, void *buffer, uint32_t *length) {
    return qmi_fetch_nv(id, buffer, length) == nv_answer::done ? 0 : -1;
}

nv_answer qmi_store_nv(uint16_t id, const void *data, uint32_t length) {
    uplog_write("qmi_set_nv %d len %d\n", id, static_cast<int>(length));
    nv_set_request request;
    nv_set_response response;
    memset(&request, 0, sizeof request);
    memset(&response, 0, sizeof response);
    request.id = id;
    // Checked before the copy, which would otherwise overrun request.value: 2048 bytes still fit,
    // 2049 are refused with nothing sent.
    if (length > NV_VALUE_SIZE)
        return nv_answer::refused;
    // An empty value may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (length > 0)
        memcpy(request.value, data, length);
    request.valid = 1;
    request.length = length;

    int rc = qmi_client_send_msg_sync(dms_user_handle, NV_WRITE_MESSAGE, &request, sizeof request,
                                      &response, sizeof response, QMI_TIMEOUT_MS);
    uplog_write("qmi_client_send_msg_sync rc %d result %d errno %d\n", rc, response.result,
                response.error);
    // rc is tested first: after a failed send the zeroed response.result could pass for success.
    nv_answer answer = rc != 0                ? nv_answer::unanswered
                       : response.result != 0 ? nv_answer::refused
                                              : nv_answer::done;
    uplog_write("qmi_put_nv result %d\n", answer == nv_answer::done ? 0 : -1);
    return answer;
}

int qmi_set_nv(uint16_t id, const void *data, uint32_t length) {
    return qmi_store_nv(id, data, length) == nv_answer::done ? 0 : -1;
}
