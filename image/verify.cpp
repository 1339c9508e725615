#include "image/verify.h"

#include <cstring>

#include "flash/update_partition.h"
#include "image/digest_child.h"
#include "image/image.h"
#include "image/signature.h"
#include "image/trust.h"
#include "process/uplog.h"

namespace {

constexpr const char *FIRMWARE_PARTITION = "firmware";

// Steps after the buffers exist; the caller releases them on failure. With a
// trust, the same read digests the image and takes the signature block
// behind it; the writer's padding that follows is not the image's.
int check_stored_image(firmware_check &check, image_trust *trust) {
    mtd_reader_guard rd{mtd_read_partition(check.partition)};
    image_header header;
    if (read_stored_header(check, rd.reader, &header) != 0)
        return -1;
    char *data = check.data.get();
    ssize_t got = 0;

    begin_image_check(trust, header.len);
    // The digest beside the reading, fed what the reader gives.
    digest_child digest;
    digest_image_beside(trust, &digest, -1, nullptr, 0);
    feed_image_check(trust, data, IMAGE_HEADER_SIZE);
    uplog_write("begin to check\n");
    uint32_t crc = 0;
    uint32_t remaining = header.len;
    while (remaining != 0) {
        const uint32_t n = remaining < check.page_size ? remaining : check.page_size;
        got = mtd_read_data(rd.reader, data, n);
        if (got != static_cast<ssize_t>(n)) {
            uplog_write("read mtd len %d but return %d\n", static_cast<int>(n),
                        static_cast<int>(got));
            return -1;
        }
        crc = crc32(crc, data, n);
        feed_image_check(trust, data, n);
        remaining -= n;
    }
    if (crc != header.crc) {
        uplog_write("crctmp %X not match crc %X\n", crc, header.crc);
        return -1;
    }
    if (trust != nullptr) {
        // The largest block; of the bytes read, the ones its version names are the block.
        unsigned char block[SIGNATURE_BLOCK_MAX];
        got = mtd_read_data(rd.reader, reinterpret_cast<char *>(block), sizeof block);
        feed_image_check(trust, block,
                         signature_block_extent(block, got > 0 ? static_cast<size_t>(got) : 0));
        if (finish_image_check(trust) != 0)
            return -1;
        check.signed_image = true;
        check.security_version = checked_security_version(trust);
    }

    check.len = header.len;
    uplog_write("firmware is ok\n");
    return 0;
}

// Finds "firmware" with room for the header and the first table byte in
// one page; null after its message. A smaller (or zero) page size would
// stall the checksum loop and leave no room for the table the extraction
// reads behind the header.
const mtd_partition *find_firmware(uint32_t *page_size) {
    partition_lookup outcome;
    const mtd_partition *partition =
        find_update_partition(FIRMWARE_PARTITION, IMAGE_HEADER_SIZE + 1, page_size, &outcome);
    if (partition == nullptr)
        uplog_partition_lookup(outcome, FIRMWARE_PARTITION);
    return partition;
}

// The buffers, then the check with trust (null: the checksum alone).
int check_with(const mtd_partition *partition, uint32_t page_size, image_trust *trust,
               firmware_check *out) {
    firmware_check check;
    check.partition = partition;
    check.page_size = page_size;
    check.data.reset(static_cast<char *>(malloc(page_size)));
    check.table.reset(static_cast<char *>(malloc(page_size)));
    if (check.data == nullptr || check.table == nullptr) {
        uplog_write("can not malloc space\n");
        return -1;
    }
    if (check_stored_image(check, trust) != 0)
        return -1;
    *out = std::move(check);
    return 0;
}

} // namespace

int read_stored_header(const firmware_check &check, mtd_reader *reader, image_header *header) {
    if (reader == nullptr) {
        uplog_write("can not open 'firmware' partition for read\n");
        return -1;
    }
    char *data = check.data.get();
    const ssize_t got = mtd_read_data(reader, data, IMAGE_HEADER_SIZE);
    if (got != static_cast<ssize_t>(IMAGE_HEADER_SIZE)) {
        uplog_write("read mask from mtd failed len %d\n", static_cast<int>(got));
        return -1;
    }
    *header = decode_image_header(reinterpret_cast<unsigned char *>(data));
    if (header->mask != IMAGE_MASK) {
        uplog_write("mask not match %x\n", header->mask);
        return -1;
    }
    return 0;
}

int check_table_covered(const firmware_check &check) {
    const unsigned char *table = reinterpret_cast<const unsigned char *>(check.table.get());
    const uint32_t table_size = check.page_size - static_cast<uint32_t>(IMAGE_HEADER_SIZE);
    // The walk's own way through the table; where it finds no end, it stops
    // there itself.
    for (uint32_t at = 0; ptn_table_step(table, table_size, at) == ptn_step::entry;
         at += PTN_ENTRY_SIZE) {
        const ptn_entry entry = decode_ptn_entry(table + at);
        if ((entry.flags & PTN_FLAG_COMPRESSED) == 0)
            continue;
        const uint32_t entry_at = static_cast<uint32_t>(IMAGE_HEADER_SIZE) + at;
        if (entry_covered(entry_at, check.len) && payload_covered(entry, check.len))
            continue;
        uplog_write("entry '%s' lies outside the checked bytes 12 to %llu: entry at %u, payload "
                    "at %d, %d bytes\n",
                    log_name{entry.name, strnlen(entry.name, PTN_NAME_SIZE)}.text,
                    static_cast<unsigned long long>(IMAGE_HEADER_SIZE + uint64_t{check.len}),
                    entry_at, entry.offset, entry.length);
        return -1;
    }
    return 0;
}

int verify_firmware_image(firmware_check *out) {
    uint32_t page_size = 0;
    const mtd_partition *partition = find_firmware(&page_size);
    if (partition == nullptr)
        return -1;
    image_trust_guard trust;
    if (load_image_trust(&trust.trust) != 0)
        return -1;
    return check_with(partition, page_size, trust.trust, out);
}

int verify_signed_firmware_image() {
    image_trust_guard trust;
    if (load_image_trust(&trust.trust) != 0)
        return -1;
    if (trust.trust == nullptr)
        return 0;
    uint32_t page_size = 0;
    const mtd_partition *partition = find_firmware(&page_size);
    if (partition == nullptr)
        return -1;
    firmware_check check;
    return check_with(partition, page_size, trust.trust, &check);
}
