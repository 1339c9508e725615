// The modem's NV items over the DMS service of QMI.
#pragma once

#include <cstdint>

extern int32_t qmi_handle;    // -1 until qmi_init succeeds
extern void *dms_service_obj; // the DMS service object
extern void *dms_user_handle; // the DMS client handle
extern bool dms_connected;    // init_qmi opened the connection; until uninit_qmi

int init_qmi();   // 0; -1 when the client connection fails; qmi_init's negative result
int uninit_qmi(); // always 0

// Reads item id into buffer; *length is the buffer's room on entry and the
// item's length on success. 0, or -1 with buffer and *length untouched.
int qmi_get_nv(uint16_t id, void *buffer, uint32_t *length);
// Writes length (at most 2048) bytes as item id. 0, or -1.
int qmi_set_nv(uint16_t id, const void *data, uint32_t length);

// What became of one request. A modem that answers with an error, without
// a value or with one too long has answered: the item is refused. A time-out,
// a transport error or a modem gone leaves the request unanswered.
enum class nv_answer { done, refused, unanswered };

// qmi_get_nv and qmi_set_nv, with the same lines logged, telling a refusal
// from a request without an answer. A value over 2048 bytes is refused
// without an exchange.
nv_answer qmi_fetch_nv(uint16_t id, void *buffer, uint32_t *length);
nv_answer qmi_store_nv(uint16_t id, const void *data, uint32_t length);
