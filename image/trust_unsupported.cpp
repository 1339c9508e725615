// The policy of a build without signature support: it cannot check what an
// installed key asks for, so a device with a key folder refuses every image.
#include <unistd.h>

#include "image/digest_child.h"
#include "image/key_folder.h"
#include "image/trust.h"
#include "process/uplog.h"

namespace {

int take_key_file(int, const char *, void *) {
    return 0;
}

} // namespace

int load_image_trust(image_trust **out) {
    *out = nullptr;
    policy_folders folders;
    if (open_policy_folders(&folders) != 0)
        return -1;
    if (folders.keys.fd < 0)
        return 0;
    // The folder's own refusals first (a key folder without keys says so).
    if (visit_key_files(folders, take_key_file, nullptr) != 0)
        return -1;
    uplog_write("keys in '%s' but this upgrader checks no signatures\n", KEY_FOLDER);
    return -1;
}

void free_image_trust(image_trust *) {}
void begin_image_check(image_trust *, uint32_t) {}
void feed_image_check(image_trust *, const void *, size_t) {}
void digest_image_beside(image_trust *, digest_child *, int, const void *, size_t) {}

// No child is ever started: the record holds nothing, the caller's reads are plain ones.
digest_child::~digest_child() {}
ssize_t digest_child_read(digest_child *, int fd, void *buf, size_t count) {
    return read(fd, buf, count);
}
int finish_image_check(image_trust *) {
    return 0;
}
uint32_t checked_security_version(const image_trust *) {
    return 0;
}
