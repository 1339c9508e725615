// The verification pass of the stored firmware image: header, mask and the
// checksum over the len bytes behind the header, read from "firmware", and
// on a device with keys its signature.
#pragma once

#include <cstdint>
#include <utility>

#include "base/owners.h"
#include "flash/mtdutils.h"
#include "image/image.h"

// What a successful check hands on to the extraction: the partition, its
// page size, the image's checked len, on a device with keys the security
// version its signature carries, and two page-sized buffers (data and
// table). No reader is open. The buffers are released when the record goes
// away.
struct firmware_check {
    const mtd_partition *partition = nullptr;
    uint32_t page_size = 0;
    uint32_t len = 0;
    bool signed_image = false; // checked against installed keys
    uint32_t security_version = 0;
    malloc_ptr<char[]> data;
    malloc_ptr<char[]> table;
};

// Scans the partitions, finds "firmware" and verifies the image stored there,
// logging each step. 0 with *out filled; -1 with both buffers released.
int verify_firmware_image(firmware_check *out);

// The same pass before the stored image is handed over again ("set"): on a
// device with keys, the image in "firmware" must pass it, checksum and
// signature. 0 when it does, and at once, with nothing read, when no key is
// installed; -1 after the refusal's own line.
int verify_signed_firmware_image();

// The stored header, read with reader (null: "firmware" could not be opened)
// into the data buffer and decoded into *header. 0, or -1 after logging
// "can not open 'firmware' partition for read\n", "read mask from mtd
// failed len %d\n" or "mask not match %x\n".
int read_stored_header(const firmware_check &check, mtd_reader *reader, image_header *header);

// The rest of the pass, once the table is in the table buffer: every entry
// flagged compressed that the walk reaches, and its payload, lie within the
// bytes the checksum and the signature cover (entry_covered,
// payload_covered). 0, or -1 after logging the first that does not.
int check_table_covered(const firmware_check &check);
