// The policy of a build without signature support: it cannot check what an
// installed key asks for, so a device with keys refuses every image.
#include "frontend/uplog.h"
#include "image/trust.h"

int load_image_trust(image_trust **out) {
    *out = nullptr;
    if (const int installed = key_files_installed(); installed <= 0)
        return installed;
    uplog_write("keys in '%s' but this upgrader checks no signatures\n", KEY_FOLDER);
    return -1;
}

void free_image_trust(image_trust *) {}
void begin_image_check(image_trust *, uint32_t) {}
void feed_image_check(image_trust *, const void *, size_t) {}
int finish_image_check(image_trust *) {
    return 0;
}
