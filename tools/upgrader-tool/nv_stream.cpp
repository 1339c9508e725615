/*
 * Converts between the bytes of an NV stream and its line-based listing. Decoding walks the
 * records from offset 0, stops at the end tag or the first fault, and checks the trailer only if
 * the stream opened with the marker; the result holds offsets into the input, so nv_listing needs
 * the same buffer again. Encoding goes line by line, appends to the caller's vector and seals
 * marker and records with a length and CRC. Both directions count the trailer's length from the
 * marker up to and including the end tag.
 */
#include "nv_stream.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "files.h"
#include "image/image.h"

namespace {

// The trailer behind the end record of a marked stream, against the stream before it.
void check_trailer(const unsigned char *data, size_t size, nv_decoding *decoding) {
    char text[160];
    // Starts out as wrong, so each early return below needs to set just the reason; the last
    // branch alone turns it into checked.
    decoding->trailer = nv_trailer_state::wrong;
    if (!decoding->ended) {
        decoding->trailer_fault = "no end record";
        return;
    }
    // The end tag is one byte, so the stream proper ends right behind it. With no records the
    // marker takes bytes 0 to 6, the end tag is at 7, length is 8 and the trailer starts at offset
    // 8.
    const size_t length = decoding->end_at + 1;
    // The subtraction cannot wrap, as the end tag was found inside the data. More bytes than the
    // trailer needs are accepted, which lets a raw dump with a tail pass.
    if (size - length < NV_TRAILER_SIZE) {
        snprintf(text, sizeof text, "%zu of its %zu bytes after the end record", size - length,
                 NV_TRAILER_SIZE);
        decoding->trailer_fault = text;
        return;
    }
    const nv_trailer trailer = decode_nv_trailer(data + length);
    const uint32_t crc = crc32(0, data, length);
    // Compared from magic to length to CRC, so the reason names the most basic mismatch: bytes
    // that are no trailer at all are reported by their magic, not as a CRC error.
    if (trailer.magic != NV_TRAILER_MAGIC) {
        snprintf(text, sizeof text, "magic 0x%08" PRIX32 ", not 0x%08" PRIX32, trailer.magic,
                 NV_TRAILER_MAGIC);
        decoding->trailer_fault = text;
    } else if (trailer.length != length) {
        snprintf(text, sizeof text, "length %" PRIu32 ", the stream has %zu bytes", trailer.length,
                 length);
        decoding->trailer_fault = text;
    } else if (trailer.crc != crc) {
        snprintf(text, sizeof text, "crc 0x%08" PRIX32 ", the stream's is 0x%08" PRIX32,
                 trailer.crc, crc);
        decoding->trailer_fault = text;
    } else {
        decoding->trailer = nv_trailer_state::checked;
    }
}

// The records from the start, or from behind the marker, up to the end tag or a fault.
nv_decoding decode_records(const unsigned char *data, size_t size, uint64_t max_length) {
    nv_decoding decoding;
    char text[160];
    size_t at = 0;
    // The marker has the form of a record header, so a full header must be present before it is
    // decoded. Shorter input goes straight to the loop and is judged as records.
    if (size >= NV_RECORD_HEADER_SIZE && is_nv_marker(decode_nv_record(data))) {
        decoding.marked = true;
        at = NV_RECORD_HEADER_SIZE;
    }
    // At the top of each lap at is the offset of a tag and everything before it has been accepted.
    // A lap that does not return moves on by at least one header, so the loop ends.
    while (at < size) {
        uint8_t tag = data[at];
        // Tested before the header size: the end tag stands alone and may be the last byte of the
        // input.
        if (tag == NV_TAG_END) {
            decoding.ended = true;
            decoding.end_at = at;
            return decoding;
        }
        if (tag != NV_TAG_ITEM && tag != NV_TAG_NO_VALUE) {
            snprintf(text, sizeof text, "bad tag %u%s", tag, tag == 0xFF ? " (erased flash)" : "");
            decoding.fault = text;
            decoding.fault_at = at;
            return decoding;
        }
        if (size - at < NV_RECORD_HEADER_SIZE) {
            snprintf(text, sizeof text, "record cut short: %zu of its 7 header bytes", size - at);
            decoding.fault = text;
            decoding.fault_at = at;
            return decoding;
        }
        nv_stream_record row{at, decode_nv_record(data + at), at + NV_RECORD_HEADER_SIZE};
        if (tag == NV_TAG_ITEM) {
            // The limit comes before the check against the input's size, so an absurd length is
            // reported as over the limit when there is one. The fault offset at + 3 is the length
            // field, behind the one-byte tag and the two-byte id.
            if (max_length > 0 && row.record.length > max_length) {
                snprintf(text, sizeof text, "item %u: value length %" PRIu32 " is over %" PRIu64,
                         row.record.id, row.record.length, max_length);
                decoding.fault = text;
                decoding.fault_at = at + 3;
                return decoding;
            }
            // Written as a subtraction because value_at is at most size here, while value_at +
            // length could overflow a 32-bit size_t.
            if (size - row.value_at < row.record.length) {
                snprintf(text, sizeof text,
                         "item %u: value cut short: %zu of its %" PRIu32 " bytes", row.record.id,
                         size - row.value_at, row.record.length);
                decoding.fault = text;
                decoding.fault_at = row.value_at;
                return decoding;
            }
            at = row.value_at + row.record.length;
        } else {
            // The length of a tag 2 record is kept for the listing, but no value follows, so the
            // next tag is right behind the header.
            at = row.value_at;
        }
        // Stored only after all checks. Code that reads length bytes at value_at of an item record
        // relies on this.
        decoding.records.push_back(row);
    }
    // Reached when the input is used up exactly at a record boundary, and also for empty input,
    // where the loop does not run.
    snprintf(text, sizeof text, "no end record in %zu bytes", size);
    decoding.fault = text;
    decoding.fault_at = size;
    return decoding;
}

} // namespace

nv_decoding decode_nv_stream(const unsigned char *data, size_t size, uint64_t max_length) {
    nv_decoding decoding = decode_records(data, size, max_length);
    // Without a marker the trailer state keeps its initial value, missing, whatever bytes follow
    // the end tag.
    if (decoding.marked)
        check_trailer(data, size, &decoding);
    return decoding;
}

const char *nv_trailer_name(nv_trailer_state state) {
    switch (state) {
    case nv_trailer_state::checked:
        return "checked";
    case nv_trailer_state::wrong:
        return "wrong";
    case nv_trailer_state::missing:
        break;
    }
    return "missing";
}

std::string nv_listing(const unsigned char *data, const nv_decoding &decoding) {
    std::string listing;
    // Needs 17 bytes at most: an id of up to 5 digits, a space, a length of up to 10 digits and
    // the terminator. Values are appended to the string directly, as they have no such bound.
    char line[48];
    static const char digits[] = "0123456789abcdef";
    for (const nv_stream_record &row : decoding.records) {
        snprintf(line, sizeof line, "%u %" PRIu32, row.record.id, row.record.length);
        listing += line;
        if (row.record.tag == NV_TAG_NO_VALUE) {
            listing += " -\n";
            continue;
        }
        // An empty value leaves no trailing space. The line then has two words, which encode_line
        // reads back as an item of length 0.
        if (row.record.length > 0)
            listing += ' ';
        for (uint32_t i = 0; i < row.record.length; ++i) {
            unsigned char byte = data[row.value_at + i];
            listing += digits[byte >> 4];
            listing += digits[byte & 15];
        }
        listing += '\n';
    }
    // A decoding that stopped at a fault gets no 'end' line, so its listing cannot pass for a
    // whole stream: encode_nv_listing refuses it.
    if (decoding.ended) {
        listing += "end\ntrailer: ";
        listing += nv_trailer_name(decoding.trailer);
        if (decoding.trailer == nv_trailer_state::wrong)
            listing += " (" + decoding.trailer_fault + ")";
        listing += '\n';
    }
    return listing;
}

namespace {

// Gives -1 for anything but a hex digit. Upper case is accepted too, although listings are printed
// in lower case.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal digits only, with *value left alone on failure. The first character is checked by hand
// because strtoul would skip leading blanks and take a sign, turning "-1" into a huge number.
bool parse_unsigned(const std::string &text, unsigned long max, unsigned long *value) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long n = strtoul(text.c_str(), &end, 10);
    // errno catches a number too large for unsigned long, *end a tail as in "12x", and max the
    // range of the field.
    if (errno != 0 || *end != '\0' || n > max)
        return false;
    *value = n;
    return true;
}

// Appends the bytes of one listing line; false with *reason when the line is malformed.
bool encode_line(const std::vector<std::string> &words, std::vector<unsigned char> *stream,
                 std::string *reason) {
    unsigned long n = 0;
    // The caller must pass at least one word; encode_nv_listing skips blank lines before it gets
    // here.
    if (words[0] == "end") {
        if (words.size() != 1) {
            *reason = "nothing may follow 'end'";
            return false;
        }
        stream->push_back(NV_TAG_END);
        return true;
    }
    if (words[0] == "tag") {
        if (words.size() != 2 || !parse_unsigned(words[1], 255, &n)) {
            *reason = "'tag' takes one number from 0 to 255";
            return false;
        }
        // One bare byte without id or length. 'tag 0' writes the same byte as 'end', but the
        // caller treats the listing as raw and does not note an end line.
        stream->push_back(static_cast<unsigned char>(n));
        return true;
    }
    unsigned long id = 0, length = 0;
    if (words.size() < 2 || words.size() > 3) {
        *reason = "a record is ID LEN HEX or ID LEN -";
        return false;
    }
    if (!parse_unsigned(words[0], 0xFFFF, &id)) {
        *reason = "the id is not a number from 0 to 65535";
        return false;
    }
    if (!parse_unsigned(words[1], 0xFFFFFFFFUL, &length)) {
        *reason = "the length is not a number from 0 to 4294967295";
        return false;
    }
    // "5 3 -" keeps the length 3 and writes no value, while "5 0" is an item with an empty value.
    // The two differ in their tag.
    bool no_value = words.size() == 3 && words[2] == "-";
    const std::string hex = words.size() == 3 && !no_value ? words[2] : std::string();
    // Length 3 takes exactly 6 digits, as in "7 3 0a0b0c". The match also makes the digit count
    // even, which the loop below needs to read hex[i + 1].
    if (!no_value && hex.size() != 2 * length) {
        *reason = "the value has " + std::to_string(hex.size()) + " hex digits, length " +
                  std::to_string(length) + " takes " + std::to_string(2 * length);
        return false;
    }
    std::vector<unsigned char> value;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            *reason = "the value holds a character that is not a hex digit";
            return false;
        }
        value.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    nv_record record{no_value ? NV_TAG_NO_VALUE : NV_TAG_ITEM, static_cast<uint16_t>(id),
                     static_cast<uint32_t>(length)};
    unsigned char header[NV_RECORD_HEADER_SIZE];
    // The stream is touched only after the last check, so a refused record line adds no bytes.
    encode_nv_record(record, header);
    stream->insert(stream->end(), header, header + NV_RECORD_HEADER_SIZE);
    stream->insert(stream->end(), value.begin(), value.end());
    return true;
}

} // namespace

bool encode_nv_listing(const std::string &listing, std::vector<unsigned char> *stream,
                       std::string *error, bool trailer) {
    // The vector may already hold bytes. The trailer's length and CRC count from here, not from
    // the vector's beginning.
    const size_t start = stream->size();
    if (trailer) {
        unsigned char marker[NV_RECORD_HEADER_SIZE];
        encode_nv_record(NV_MARKER, marker);
        stream->insert(stream->end(), marker, marker + sizeof marker);
    }
    size_t line_number = 0;
    // A stream decode reads to its end: the records, then one end record, nothing after it;
    // a listing with raw tag bytes asks for any bytes (streams a restore must refuse).
    size_t end_line = 0;
    bool raw = false;
    for (const std::string &line : lines_of(listing)) {
        // Blank and comment lines count as well, so the number in a message matches the line in
        // the file.
        ++line_number;
        std::vector<std::string> words = words_of(line);
        // Comments, and the trailer lines of decode's listings.
        if (words.empty() || words[0][0] == '#' || words[0] == "trailer:")
            continue;
        std::string reason;
        // After 'end' a further line, even a second 'end', is refused unless it is a 'tag' line or
        // one came before. So "end", "tag 255" passes, and from then on anything that encodes may
        // follow.
        if (end_line != 0 && !raw && words[0] != "tag") {
            *error = "line " + std::to_string(line_number) + ": '" + line +
                     "' after the 'end' of " + "line " + std::to_string(end_line) +
                     ": decode reads nothing behind the end record (a 'tag N' line makes a raw " +
                     "stream)";
            return false;
        }
        if (!encode_line(words, stream, &reason)) {
            *error =
                "line " + std::to_string(line_number) + ": cannot encode '" + line + "': " + reason;
            return false;
        }
        raw = raw || words[0] == "tag";
        if (words[0] == "end" && end_line == 0)
            end_line = line_number;
    }
    // An empty listing ends here too. By now the stream can hold the marker and records, so a
    // caller has to discard it on failure.
    if (end_line == 0 && !raw) {
        *error = "no 'end' line: the stream would have no end record, which decode refuses (a "
                 "'tag N' line makes a raw stream)";
        return false;
    }
    if (trailer) {
        // Taken before the trailer is appended, so it covers the marker and all that the lines
        // wrote. For a plain listing this equals the end_at + 1 that check_trailer expects.
        const size_t length = stream->size() - start;
        unsigned char bytes[NV_TRAILER_SIZE];
        encode_nv_trailer(nv_trailer{NV_TRAILER_MAGIC, static_cast<uint32_t>(length),
                                     crc32(0, stream->data() + start, length)},
                          bytes);
        stream->insert(stream->end(), bytes, bytes + sizeof bytes);
    }
    return true;
}
