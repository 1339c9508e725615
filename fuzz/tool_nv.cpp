// NV backup streams (or dumps of "fota") given to the host tool's stream
// decoder, behind "upgrader-tool nv decode", and its encoder.
//
// The input is the stream, decoded without a length limit and with the
// restore's limit for 512-byte pages (1024). The records must follow one
// another from offset 0 (7, behind the marker), each within the input; the
// trailer is missing exactly when the marker is; and the listing of what was
// decoded must encode back to exactly the bytes it was decoded from, the
// whole stream up to its end tag (with the marker and the trailer where the
// trailer checks); the listing of the records before a fault, which has no
// end, is refused by the encoder.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "nv_stream.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (uint64_t limit : {uint64_t{0}, uint64_t{1024}}) {
        const nv_decoding decoding = decode_nv_stream(data, size, limit);
        FUZZ_CHECK(decoding.ended == decoding.fault.empty());
        const size_t start = decoding.marked ? NV_RECORD_HEADER_SIZE : 0;
        FUZZ_CHECK(decoding.marked ==
                   (size >= NV_RECORD_HEADER_SIZE && is_nv_marker(decode_nv_record(data))));
        FUZZ_CHECK(decoding.marked || decoding.trailer == nv_trailer_state::missing);
        FUZZ_CHECK((decoding.trailer == nv_trailer_state::wrong) ==
                   !decoding.trailer_fault.empty());
        size_t at = start;
        for (const nv_stream_record &row : decoding.records) {
            FUZZ_CHECK(row.at == at && row.value_at == at + NV_RECORD_HEADER_SIZE);
            FUZZ_CHECK(row.record.tag == data[at]);
            at = row.value_at + (row.record.tag == NV_TAG_ITEM ? row.record.length : 0);
            FUZZ_CHECK(at <= size);
            FUZZ_CHECK(limit == 0 || row.record.tag != NV_TAG_ITEM || row.record.length <= limit);
        }
        if (decoding.ended) {
            FUZZ_CHECK(decoding.end_at == at && data[at] == NV_TAG_END);
            ++at;
        } else {
            FUZZ_CHECK(decoding.fault_at >= at && decoding.fault_at <= size);
        }
        // A checked stream encodes back whole, trailer and all; otherwise the
        // records encode back without marker and trailer.
        const bool whole = decoding.trailer == nv_trailer_state::checked;
        if (whole) {
            FUZZ_CHECK(size - at >= NV_TRAILER_SIZE);
            at += NV_TRAILER_SIZE;
        }
        std::vector<unsigned char> encoded;
        std::string error;
        const bool encoded_ok =
            encode_nv_listing(nv_listing(data, decoding), &encoded, &error, whole);
        // The records before a fault have no end line: the encoder refuses to
        // write a stream that decode would not read to its end.
        FUZZ_CHECK(encoded_ok == decoding.ended);
        if (encoded_ok)
            FUZZ_CHECK(encoded ==
                       std::vector<unsigned char>(data + (whole ? 0 : start), data + at));
        else
            FUZZ_CHECK(!error.empty());
    }
    return 0;
}
