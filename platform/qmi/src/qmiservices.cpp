// libqmiservices.so.1: the service objects. The object is an opaque token
// that libqcci_legacy checks before it opens a client on it.
#include "qmi/qmi_client.h"
#include "wire.h"

namespace {
constexpr int DMS_MAJOR = 1;
wire::service_object g_dms = {wire::SERVICE_MAGIC, wire::SERVICE_DMS, 0, 0, 0};
} // namespace

extern "C" void *dms_get_service_object_internal_v01(int major, int minor, int tool) {
    // Only interface version 1 is provided; the minor and tool versions are
    // recorded as given.
    if (major != DMS_MAJOR)
        return nullptr;
    g_dms.major = major;
    g_dms.minor = minor;
    g_dms.tool = tool;
    return &g_dms;
}
