// Images (or dumps of "firmware") given to the host tool's image decoder,
// the walk behind "upgrader-tool image verify" and "image inspect".
//
// The input is the file, walked with pages of 512 and of 2048 bytes, its
// gzip-tar payloads listed. The report must describe the table as it lies in
// the file (entries at 12 + 28 i, wholly within the first page, names of at
// most 16 bytes never read past their field), and an image the tool passes
// must be one the device takes: the model of the "uncompress" command
// (image_model.h), every partition mounted, walks it to its end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "image_check.h"
#include "image_model.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<unsigned char> file(data, data + size);
    for (uint32_t page : {512u, 2048u}) {
        const image_report report = inspect_image(data, size, page, true);
        FUZZ_CHECK(report.header_whole == (size >= IMAGE_HEADER_SIZE));
        FUZZ_CHECK(report.ok == report.fault.empty());
        const size_t limit = page < size ? page : size;
        for (size_t i = 0; i < report.entries.size(); ++i) {
            const image_entry_report &row = report.entries[i];
            FUZZ_CHECK(row.index == i && row.at == IMAGE_HEADER_SIZE + i * PTN_ENTRY_SIZE);
            FUZZ_CHECK(row.at + PTN_ENTRY_SIZE <= limit);
            FUZZ_CHECK(row.name.size() <= PTN_NAME_SIZE);
            FUZZ_CHECK(memcmp(row.name.data(), data + row.at, row.name.size()) == 0);
            FUZZ_CHECK(row.name_terminated == (row.name.size() < PTN_NAME_SIZE));
            FUZZ_CHECK(row.end == static_cast<int64_t>(row.entry.offset) + row.entry.length);
            FUZZ_CHECK(!row.listed || (row.entry.flags & PTN_FLAG_COMPRESSED) != 0);
        }
        if (report.table_ended)
            FUZZ_CHECK(report.table_end ==
                           IMAGE_HEADER_SIZE + report.entries.size() * PTN_ENTRY_SIZE &&
                       data[report.table_end] == 0);
        if (report.ok) {
            const image_model::prediction device = image_model::predict(
                file, page, [](const std::string &) { return "/mnt/volume"; }, 0);
            FUZZ_CHECK(device.result == 0);
        }
    }
    return 0;
}
