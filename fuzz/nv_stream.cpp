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
// No QMI connection is opened, so every item write is refused at once and
// the restore goes on with the next record: what is fuzzed is the reading
// of the stream. The upgrade log is compared with the one a model of the
// restore, written from the stream format, predicts (result, every record's
// lines, the closing line), and the outcome with the host tool's decoder of
// the same stream (tools/upgrader-tool/nv_stream.h). With an allocation
// failing, only the closing line and the closing of every descriptor are
// checked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "flash.h"
#include "flash/mtdutils.h"
#include "fuzz.h"
#include "kdouble/kdouble.h"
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

// The lines of one refused qmi_set_nv call.
std::string refused_write(uint16_t id, uint32_t length) {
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
    size_t records = 0; // records read whole before the end or the fault
};

prediction predict(const bytes &stream, uint64_t room) {
    prediction p;
    const size_t capacity = stream.size();
    size_t at = 0;
    auto le = [&](size_t from, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | stream[from + static_cast<size_t>(i)];
        return v;
    };
    for (;;) {
        if (capacity - at < 1) {
            p.log += "read fota failed\n";
            break;
        }
        const unsigned char tag = stream[at++];
        if (tag == 0) {
            p.result = 0;
            break;
        }
        if (tag != 1 && tag != 2)
            break;
        if (capacity - at < 6) {
            p.log += "read fota failed\n";
            break;
        }
        const uint16_t id = static_cast<uint16_t>(le(at, 2));
        const uint32_t length = le(at + 2, 4);
        at += 6;
        if (tag == 2) {
            p.log += format("id %ld len %ld\n", id, static_cast<int32_t>(length));
            ++p.records;
            continue;
        }
        if (length > room) {
            p.log += format("the nv %lu len %ld is too long\n", id, static_cast<int32_t>(length));
            break;
        }
        if (capacity - at < length) {
            p.log += "read fota failed\n";
            break;
        }
        at += length;
        ++p.records;
        if (id >= 24972 && id <= 24975)
            p.log += "begin set 24972 long nv\n" + refused_write(id, length / 2);
        else
            p.log += refused_write(id, length);
    }
    p.log += "restore nv end\n";
    return p;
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

    if (fail_alloc)
        kd::fail_alloc(1 + data[2] % 8);
    const int result = restore_nvinfo();
    kd::fail_alloc(0);

    const std::string log = kd::log_text();
    FUZZ_CHECK(kd::open_descriptors() == 0);
    const std::string last = "restore nv end\n";
    FUZZ_CHECK(log.size() >= last.size() &&
               log.compare(log.size() - last.size(), last.size(), last) == 0);
    if (!fail_alloc) {
        const uint64_t room = 2 * static_cast<uint64_t>(page);
        const prediction want = predict(stream, room);
        FUZZ_CHECK(result == want.result);
        FUZZ_CHECK(log == want.log);
        const nv_decoding tool = decode_nv_stream(stream.data(), stream.size(), room);
        FUZZ_CHECK(tool.ended == (result == 0));
        FUZZ_CHECK(tool.records.size() == want.records);
    }

    // An empty table again, so every input frees what it took.
    kd::set_file("/proc/mtd", "");
    FUZZ_CHECK(mtd_scan_partitions() == 0);
    kd::reset();
    return 0;
}
