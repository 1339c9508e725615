// Building a firmware image from partition payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device_layout.h"
#include "image/image.h"
#include "image_sign.h"
#include "tar_archive.h"

struct create_entry {
    std::string name;
    uint32_t flags = 0;
    std::string source; // a file taken as it is, or a folder packed as a gzip tar
    // Test entries: offset and length as given, no payload.
    bool fixed = false;
    int32_t offset = 0;
    int32_t length = 0;
};

struct create_options {
    std::string output;
    size_t page_size = 2048;
    int64_t mtime = 0;
    std::vector<create_entry> entries;
    std::vector<devtable_line> devtable; // applied to every folder packed
    // The device the image is for (null: not checked), and the blocks of "firmware" kept for
    // bad ones (-1: default_bad_blocks).
    const device_layout *device = nullptr;
    int64_t bad_blocks = -1;
    // Signed as it is written (null: not signed), with these fields.
    const ed25519_key *sign_key = nullptr;
    block_fields signed_fields;
    // Test options: images the device must refuse, or images of a given size.
    std::vector<std::string> blobs; // bytes that no entry names, behind the payloads
    int64_t size = -1;              // fill up to this size with pseudo-random bytes
    uint64_t seed = 1;
    bool no_table = false;
    bool set_mask = false, set_len = false, set_crc = false;
    uint32_t mask = 0, len = 0, crc = 0;
    int64_t len_delta = 0;
};

// "NAME:FLAGS:PATH", FLAGS as parse_flags takes them; the path may hold colons. 0; 2 (a bad
// command line) for a text that is no entry or a flag word that is none; 1 for a name the
// table cannot hold; each with a message.
int parse_entry_arg(const std::string &text, create_entry *entry);
// "NAME:FLAGS:OFFSET:LENGTH".
bool parse_test_entry_arg(const std::string &text, create_entry *entry);
// "compressed", "clear", both joined by a comma, "-" or "" for none, or a number for any bits.
bool parse_flags(const std::string &text, uint32_t *flags);
// Appends the entries of a manifest: one "NAME FLAGS PATH" a line, blank lines and lines
// starting with '#' left out; a relative PATH counts from the manifest's folder.
bool read_manifest(const std::string &path, std::vector<create_entry> *entries);

// The layout of an image, worked out before a byte is written: the table with each entry's
// offset and length, where the payloads and blobs end, the image's size, its len field and the
// bytes behind the header its checksum covers.
struct image_plan {
    std::vector<ptn_entry> table;
    uint64_t end = 0;
    uint64_t size = 0;
    uint32_t len = 0;
    uint64_t covered = 0;
};

// The plan of the image the options ask for, given the sizes of the payloads (one for each
// entry that is no test entry, in entry order, with SIZED what their archives unpack to) and
// of the blobs together: offsets the table can hold, the size and len, the device's layout
// when given, every entry flagged compressed within the checksummed bytes, and an image of
// those bytes alone when signed. Reads and writes nothing. 0, or 1 with a message.
int plan_image(const create_options &options, const std::vector<uint64_t> &payload_sizes,
               const std::vector<layout_entry> &sized, uint64_t blob_bytes, image_plan *plan);

// Writes the image; the exit status (0, or 1 with a message). Payloads flagged compressed are
// read to their end first, and the image is checked against the device's layout when given.
// Two entries flagged compressed for one partition are refused (the device would unpack the
// second over the first); no entry at all, and clear without compressed, are warnings.
int create_image(const create_options &options);
