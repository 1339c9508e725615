// An NV backup stream stored in "fota", read back by the restore
// (restore_nvinfo) over a flash served by the kernel double.
//
// Input: three bytes of options, then the stream.
//   byte 0, bit 0: 2048-byte pages (else 512); values up to twice the page
//                  size are taken
//           bit 6: pages of one erase block (4096 bytes), over bit 0
//           bit 5: fail one allocation, the one byte 2 picks (1 to 8)
//   byte 1:        the bad blocks among the four of "fota"
//   byte 2:        without bit 5, the blocks that fail their ECC when read
// The stream goes into the good blocks in order, as the partition writer
// leaves it, the rest of the partition erased (flash.h); the reader passes
// over the blocks that fail their ECC, and the model sees what it delivers.
//
// No modem serves the connection taken for open, so every item write goes
// unanswered (or is refused unsent, over 2048 bytes) and the restore goes on
// with the next record: what is fuzzed is the reading of the stream, its
// check before anything is written (a block passed over, the end record,
// the trailer of a marked stream, a trailer behind the end record of one
// without the marker) and the writing from memory. The upgrade log is
// compared with the one a model of the restore, written from the stream format, predicts (result,
// every record's lines, the closing line), and the outcome with the host tool's decoder of the same
// stream (tools/upgrader-tool/nv_stream.h) where the reader passed over no block the stream needed.
// With an allocation failing, only the closing line and the closing of every descriptor are
// checked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "flash.h"
#include "flash/mtdutils.h"
#include "fuzz.h"
#include "image/image.h"
#include "kdouble/kdouble.h"
#include "nv/qmi_nv.h"
#include "nv/restore.h"
#include "nv_stream.h"
#include "qmi/qmi_client.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr uint32_t BLOCK = 0x1000;
constexpr uint32_t BLOCKS = 4;
constexpr uint32_t QMI_VALUE_MAX = 2048;

std::string format(const char *pattern, long a, long b) {
    char line[96];
    snprintf(line, sizeof line, pattern, a, b);
    return line;
}

// The lines of one qmi_set_nv call without a modem: refused unsent over
// 2048 bytes, else unanswered.
std::string failed_write(uint16_t id, uint32_t length) {
    std::string log = format("qmi_set_nv %ld len %ld\n", id, static_cast<int32_t>(length));
    if (length > QMI_VALUE_MAX)
        return log;
    return log +
           format("qmi_client_send_msg_sync rc %ld result %ld errno 0\n", QMI_ERR_INVALID_HANDLE,
                  0) +
           "qmi_put_nv result -1\n";
}

struct prediction {
    int result = -1;
    std::string log;
    size_t records = 0;        // records written, the marker not counted
    bool reader_fault = false; // the reader passed over a block the stream needed
    bool mixed = false;        // a trailer behind the end record of an unmarked stream
    size_t items = 0, refused = 0, unanswered = 0; // of the writing pass
};

// The stream as the reader delivers it (the good blocks that passed their
// ECC), and where it first passed over a block that failed: reading any
// byte at or after that position counts the block. Without such a block, a
// read past the stream's end meets the partition's end, however far it goes.
constexpr size_t NEVER = SIZE_MAX;
struct delivered {
    const bytes &stream;
    size_t unreadable_at; // NEVER, or at most stream.size()
};

enum class got { whole, short_read, unreadable };

struct stream_reader {
    const delivered &in;
    size_t at = 0;
    uint32_t crc = 0;

    got read(size_t n, size_t *from) {
        if (n > 0 && at + n > in.unreadable_at)
            return got::unreadable;
        if (in.stream.size() - at < n)
            return got::short_read;
        *from = at;
        crc = crc32(crc, in.stream.data() + at, n);
        at += n;
        return got::whole;
    }
};

uint32_t le(const bytes &stream, size_t from, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | stream[from + static_cast<size_t>(i)];
    return v;
}

// One pass of the restore over the stream: the check (write false) logs
// only why it refuses the stream; the writing pass logs every record.
prediction pass(const delivered &in, uint64_t room, bool write) {
    prediction p;
    stream_reader r{in};
    auto failed = [&](got g) {
        if (g == got::unreadable) {
            p.reader_fault = true;
            p.log += "nv backup damaged: a block of it cannot be read\n";
        } else {
            p.log += "read fota failed\n";
        }
    };
    bool marked = false;
    for (bool first = true;; first = false) {
        size_t from = 0;
        got g = r.read(1, &from);
        if (g != got::whole)
            return failed(g), p;
        const unsigned char tag = in.stream[from];
        if (tag == 0)
            break;
        if (tag != 1 && tag != 2) {
            if (!write)
                p.log += format("nv backup damaged: unknown tag %lu at byte %lu\n", tag,
                                static_cast<long>(from));
            return p;
        }
        if ((g = r.read(2, &from)) != got::whole)
            return failed(g), p;
        const uint16_t id = static_cast<uint16_t>(le(in.stream, from, 2));
        if ((g = r.read(4, &from)) != got::whole)
            return failed(g), p;
        const uint32_t length = le(in.stream, from, 4);
        if (first && tag == 2 && id == 0xFFFF && length == 0x5254564E) {
            marked = true;
            continue;
        }
        if (tag == 2) {
            if (write)
                p.log += format("id %ld len %ld\n", id, static_cast<int32_t>(length));
            ++p.records;
            continue;
        }
        if (length > room) {
            p.log += format("the nv %lu len %ld is too long\n", id, static_cast<int32_t>(length));
            return p;
        }
        if ((g = r.read(length, &from)) != got::whole)
            return failed(g), p;
        ++p.records;
        if (!write)
            continue;
        ++p.items;
        const bool long_item = id >= 24972 && id <= 24975;
        const uint32_t sent = long_item ? length / 2 : length;
        if (long_item)
            p.log += "begin set 24972 long nv\n";
        p.log += failed_write(id, sent);
        ++(sent > QMI_VALUE_MAX ? p.refused : p.unanswered);
    }
    if (write) {
        if (p.refused > 0)
            p.log += format("%ld of %ld items not restored\n", static_cast<long>(p.refused),
                            static_cast<long>(p.items));
        if (p.unanswered > 0)
            p.log += format("nv restore failed: %ld of %ld items got no answer\n",
                            static_cast<long>(p.unanswered), static_cast<long>(p.items));
        if (p.unanswered == 0 && p.items == 0)
            p.log += "nv restore failed: the backup holds no item\n";
        else if (p.unanswered == 0 && p.refused == p.items)
            p.log += "nv restore failed: no item restored\n";
        p.result = p.unanswered > 0 || p.refused == p.items ? -1 : 0;
        return p;
    }
    if (!marked) {
        // What follows the end record, where the reader delivers it soundly.
        const size_t at = r.at;
        if (at + 12 <= in.stream.size() && at + 12 <= in.unreadable_at &&
            le(in.stream, at, 4) == 0x5254564E) {
            p.mixed = true;
            p.log += format("nv backup damaged: a trailer after the end record at byte %lu of a "
                            "stream without marker\n",
                            static_cast<long>(at - 1), 0);
            return p;
        }
        p.result = 0;
        return p;
    }
    const uint32_t length = static_cast<uint32_t>(r.at), crc = r.crc;
    size_t from = 0;
    const got g = r.read(12, &from);
    if (g != got::whole)
        return failed(g), p;
    const uint32_t magic = le(in.stream, from, 4), said = le(in.stream, from + 4, 4),
                   said_crc = le(in.stream, from + 8, 4);
    if (magic != 0x5254564E)
        p.log += format("nv backup damaged: no trailer after the end record at byte %lu\n",
                        length - 1, 0);
    else if (said != length)
        p.log += format("nv backup damaged: %lu bytes up to the end record, the trailer says %lu\n",
                        length, said);
    else if (said_crc != crc)
        p.log +=
            format("nv backup damaged: checksum %08lx, the trailer says %08lx\n", crc, said_crc);
    else
        p.result = 0;
    return p;
}

// Nothing is written unless the check passes; *passed tells whether it did.
prediction predict(const delivered &in, uint64_t room, bool *passed) {
    prediction checked = pass(in, room, false);
    *passed = checked.result == 0;
    if (checked.result != 0) {
        checked.log += "restore nv end\n";
        return checked;
    }
    prediction written = pass(in, room, true);
    written.log += "restore nv end\n";
    return written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    // The partition table is allocated once, by the first scan.
    kd::set_file("/proc/mtd", "");
    FUZZ_CHECK(mtd_scan_partitions() == 0);
    kd::reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const unsigned options = data[0], bad = data[1];
    const uint32_t page = (options & 0x40) != 0 ? BLOCK : (options & 1) != 0 ? 2048 : 512;
    const bool fail_alloc = (options & 0x20) != 0;
    const bytes input(data + 3, data + size);

    kd::reset();
    kd::provide_dir("/2ndfile/");
    kd::add_mtd(0, "firmware", {BLOCK, BLOCK, page});
    kd::add_mtd(2, "fota", {BLOCKS * BLOCK, BLOCK, page});

    const bytes stream = store_partition(2, BLOCKS, BLOCK, bad, fail_alloc ? 0 : data[2], input);

    // A connection taken for open that no modem serves.
    dms_connected = true;
    if (fail_alloc)
        kd::fail_alloc(1 + data[2] % 8);
    const int result = restore_nvinfo();
    dms_connected = false;
    kd::fail_alloc(0);

    const std::string log = kd::log_text();
    FUZZ_CHECK(kd::open_descriptors() == 0);
    const std::string last = "restore nv end\n";
    FUZZ_CHECK(log.size() >= last.size() &&
               log.compare(log.size() - last.size(), last.size(), last) == 0);
    if (!fail_alloc) {
        const uint64_t room = 2 * static_cast<uint64_t>(page);
        // Where the reader first passes over a block that fails its ECC.
        const unsigned ecc = data[2];
        size_t unreadable_at = NEVER, good = 0;
        bool passed_over = false;
        for (uint32_t b = 0; b < BLOCKS; ++b) {
            if ((bad >> b) & 1)
                continue;
            if ((ecc >> b) & 1) {
                passed_over = true;
                continue;
            }
            if (passed_over && unreadable_at == NEVER)
                unreadable_at = good * BLOCK;
            ++good;
        }
        if (passed_over && unreadable_at == NEVER)
            unreadable_at = stream.size();
        bool passed = false;
        const prediction want = predict(delivered{stream, unreadable_at}, room, &passed);
        FUZZ_CHECK(result == want.result);
        FUZZ_CHECK(log == want.log);
        // The host tool's decoder agrees where the reader delivered what the
        // restore needed (it lists a mixed stream, which the restore refuses).
        const nv_decoding tool = decode_nv_stream(stream.data(), stream.size(), room);
        if (!want.reader_fault && !want.mixed) {
            FUZZ_CHECK((tool.ended && tool.trailer != nv_trailer_state::wrong) == passed);
            FUZZ_CHECK(!passed || tool.records.size() == want.records);
        }
    }

    // An empty table again, so every input frees what it took.
    kd::set_file("/proc/mtd", "");
    FUZZ_CHECK(mtd_scan_partitions() == 0);
    kd::reset();
    return 0;
}
