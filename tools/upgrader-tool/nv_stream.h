// The NV backup stream of "fota" (nv/record.h) as a listing, and back. The decoder is
// independent of the command line, so it also serves the fuzz target.
//
// The listing has one record a line:
//   ID LEN HEX   item record (tag 1); HEX is the value, 2 x LEN lower-case hex digits, left
//                out when LEN is 0
//   ID LEN -     id-and-length record without a value (tag 2)
//   end          the end of the stream (tag 0)
//   trailer: S   what decode found behind the end record: checked, missing (a stream without
//                the marker, as older devices wrote it) or wrong (REASON); encode passes over it
// and, for encoding only:
//   tag N        one raw tag byte N (to build streams a restore must refuse)
//   # text       a comment; blank lines are ignored as well
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nv/record.h"

struct nv_stream_record {
    size_t at; // offset of the tag
    nv_record record;
    size_t value_at; // offset of the value (tag 1)
};

enum class nv_trailer_state { missing, checked, wrong };

struct nv_decoding {
    std::vector<nv_stream_record> records; // neither the marker nor the end record
    bool marked = false; // the stream opens with the marker: a trailer must follow the end
    bool ended = false;
    size_t end_at = 0; // offset of the end tag
    size_t fault_at = 0;
    std::string fault; // empty when the stream ended well
    nv_trailer_state trailer = nv_trailer_state::missing;
    std::string trailer_fault; // why the trailer is wrong
};

// Decodes from the start of DATA up to the end tag, then checks the trailer of a marked
// stream; what follows is not part of the stream. MAX_LENGTH > 0 refuses longer values, as the
// restore refuses values over 2 x page size.
nv_decoding decode_nv_stream(const unsigned char *data, size_t size, uint64_t max_length);

// "checked", "missing" or "wrong".
const char *nv_trailer_name(nv_trailer_state state);

// The listing of a decoded stream (up to the record before a fault), with its trailer line
// when the stream ended.
std::string nv_listing(const unsigned char *data, const nv_decoding &decoding);

// Appends the stream of LISTING to STREAM: with TRAILER, as the backup writes it (the marker,
// the listing's records, the trailer over both), else the records alone, as older devices
// wrote them. False with *error ("line N: cannot encode 'LINE': REASON") when a line does not
// encode, and when the listing is not a stream decode reads to its end: no "end" line, or a
// line after it. A listing with a "tag N" line (raw tag bytes) is encoded as it is.
bool encode_nv_listing(const std::string &listing, std::vector<unsigned char> *stream,
                       std::string *error, bool trailer = true);
