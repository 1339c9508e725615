// The QMI client interface of the device's platform libraries, as the
// upgrader uses it: the message library (libqmi.so.1), the service objects
// (libqmiservices.so.1) and the synchronous client (libqcci_legacy.so.1).
//
// Return codes: 0 is success everywhere. qmi_init returns a handle >= 0 or a
// negative code; the client calls return one of the QMI_ERR_* codes below.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QMI_API __attribute__((visibility("default")))

// Error codes of the client calls (0 = success).
enum {
    QMI_ERR_NONE = 0,
    QMI_ERR_INTERNAL = -1,       // transport failure, broken link to the modem
    QMI_ERR_INVALID_HANDLE = -2, // a client handle that qmi_client_init did not give out
    QMI_ERR_BAD_ARGUMENT = -3,   // null record, unknown service object, unknown connection
    QMI_ERR_NO_MODEM = -4,       // the modem cannot be reached
    QMI_ERR_REFUSED = -5,        // the modem refused the connection or the message
    QMI_ERR_TIMEOUT = -6,        // no answer within the time-out
    QMI_ERR_BAD_MESSAGE = -7,    // unknown message id or record size
    QMI_ERR_TOO_MANY = -8,       // no room for another client
};

// Called on events of the message library; may be null.
typedef void (*qmi_event_fn)(int event, void *context);

// Called with an indication sent by the modem; may be null.
typedef void (*qmi_indication_fn)(void *client, unsigned int message_id, const void *data,
                                  unsigned int length, void *context);

// libqmi.so.1: brings the message library up. A handle >= 0, or negative.
QMI_API int qmi_init(qmi_event_fn event_fn, void *context);
// Takes the message library down. 0, or negative for an unknown handle.
QMI_API int qmi_release(int handle);

// libqmiservices.so.1: the service object of the DMS service for the given
// interface version (major, minor) and tool version.
QMI_API void *dms_get_service_object_internal_v01(int major, int minor, int tool);

// libqcci_legacy.so.1: opens a client of the service over the named
// connection and stores its handle through client. 0, or an error code.
QMI_API int qmi_client_init(const char *connection, void *service_object,
                            qmi_indication_fn indication_fn, void *indication_context,
                            void **client);
// Closes a client. 0, or negative for a handle that is not an open client.
QMI_API int qmi_client_release(void *client);
// Sends one request record and waits up to timeout_ms for the response
// record. 0 with the response filled in, or an error code with the response
// untouched.
QMI_API int qmi_client_send_msg_sync(void *client, unsigned int message_id, void *request,
                                     unsigned int request_length, void *response,
                                     unsigned int response_length, unsigned int timeout_ms);

#ifdef __cplusplus
}
#endif
