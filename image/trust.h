// The device's signature policy and the check of one image against it.
//
// The policy lives in the read-only root file system: every "*.pem" file of
// "/etc/upgrader/keys" is one Ed25519 public key, "/etc/upgrader/compatible",
// when present, names the product on one line, and "/etc/upgrader/floor",
// when present, holds the built-in security floor (a decimal number on one
// line; no file: floor 0). An image whose signed security version is below
// the greater of that floor and the stored one (image/stored_floor.h) is
// refused. A device without that key folder (seen from a "/" and "/etc" no
// other user can change) checks nothing, and everything goes as on a device
// that never had keys; its floor file is not read.
// Everything else fails closed: a key folder that holds no key, a key,
// product name or floor file that cannot be read or is not one, a stored
// floor that cannot be trusted, and any file or folder on the way to them
// that is a link or that another user than root can write
// (image/key_folder.h) refuses every image.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *KEY_FOLDER = "/etc/upgrader/keys";
constexpr const char *COMPATIBLE_FILE = "/etc/upgrader/compatible";
constexpr const char *FLOOR_FILE = "/etc/upgrader/floor";

// The keys, the product name, the running digest of one image and the bytes
// that followed its checksummed ones.
struct image_trust;

// Reads the policy. 0 with *out null: no key folder, no image is checked.
// 0 with *out set: every image must be signed by one of the keys. -1, logged:
// the policy cannot be kept (also in a build without signature support that
// finds a key folder); every image is refused.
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
// After begin_image_check, before the first feed: the digest is computed by a child at idle
// priority (image/digest_child.h, the caller's record) instead of in feed_image_check, from
// source (-1: from what is fed), of which the caller read taken bytes into head already. Where
// no child can be started, the check digests in process as without it.
struct digest_child;
void digest_image_beside(image_trust *trust, digest_child *child, int source, const void *head,
                         size_t taken);
// The verdict over what was fed, logged: 0 when a sound block signed by an
// installed key carries the image's digest, the device's product name and a
// security version at or above the device's floor.
int finish_image_check(image_trust *trust);
// The security version of the image the last finish_image_check passed (0 for
// a version 1 block, and for a null trust).
uint32_t checked_security_version(const image_trust *trust);
