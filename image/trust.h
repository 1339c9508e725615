// The device's signature policy and the check of one image against it.
//
// The policy lives in the read-only root file system: every "*.pem" file of
// "/etc/upgrader/keys" is one Ed25519 public key, and "/etc/upgrader/compatible",
// when present, names the product on one line. Without a key file nothing is
// checked, and everything goes as on a device that never had keys.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *KEY_FOLDER = "/etc/upgrader/keys";
constexpr const char *COMPATIBLE_FILE = "/etc/upgrader/compatible";

// The keys, the product name, the running digest of one image and the bytes
// that followed its checksummed ones.
struct image_trust;

// Reads the policy. 0 with *out null: no key installed, no image is checked.
// 0 with *out set: every image must be signed by one of the keys. -1, logged:
// the policy cannot be kept (a key file unreadable or not an Ed25519 public
// key, the product name unreadable, a build without signature support that
// finds keys); every image is refused.
int load_image_trust(image_trust **out);
void free_image_trust(image_trust *trust);

struct image_trust_guard {
    image_trust *trust = nullptr;
    image_trust_guard() = default;
    image_trust_guard(const image_trust_guard &) = delete;
    image_trust_guard &operator=(const image_trust_guard &) = delete;
    ~image_trust_guard() { free_image_trust(trust); }
};

// The check of one image, fed its bytes from image offset 0 in any chunks:
// the first 12 + len are digested, the ones behind them collected as the
// signature block. A null trust checks nothing and passes.
void begin_image_check(image_trust *trust, uint32_t len);
void feed_image_check(image_trust *trust, const void *data, size_t count);
// The verdict over what was fed, logged: 0 when a sound block signed by an
// installed key carries the image's digest and the device's product name.
int finish_image_check(image_trust *trust);

// Each "*.pem" entry of KEY_FOLDER (names starting with "." left out), in the
// folder's order: visit is given the folder's descriptor and the entry's name
// and returns 0 to go on. 0 when every visit did (a missing folder has no
// entry), -1 when the folder cannot be read (logged) or a visit returned -1.
int visit_key_files(int (*visit)(int folder, const char *name, void *context), void *context);
// 1 when at least one such entry is there, 0 when none is (or no folder), -1
// when the folder cannot be read (logged).
int key_files_installed();
