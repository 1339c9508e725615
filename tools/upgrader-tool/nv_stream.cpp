#include "nv_stream.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

nv_decoding decode_nv_stream(const unsigned char *data, size_t size, uint64_t max_length) {
    nv_decoding decoding;
    char text[160];
    size_t at = 0;
    while (at < size) {
        uint8_t tag = data[at];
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
            if (max_length > 0 && row.record.length > max_length) {
                snprintf(text, sizeof text, "item %u: value length %" PRIu32 " is over %" PRIu64,
                         row.record.id, row.record.length, max_length);
                decoding.fault = text;
                decoding.fault_at = at + 3;
                return decoding;
            }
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
            at = row.value_at;
        }
        decoding.records.push_back(row);
    }
    snprintf(text, sizeof text, "no end record in %zu bytes", size);
    decoding.fault = text;
    decoding.fault_at = size;
    return decoding;
}

std::string nv_listing(const unsigned char *data, const nv_decoding &decoding) {
    std::string listing;
    char line[48];
    static const char digits[] = "0123456789abcdef";
    for (const nv_stream_record &row : decoding.records) {
        snprintf(line, sizeof line, "%u %" PRIu32, row.record.id, row.record.length);
        listing += line;
        if (row.record.tag == NV_TAG_NO_VALUE) {
            listing += " -\n";
            continue;
        }
        if (row.record.length > 0)
            listing += ' ';
        for (uint32_t i = 0; i < row.record.length; ++i) {
            unsigned char byte = data[row.value_at + i];
            listing += digits[byte >> 4];
            listing += digits[byte & 15];
        }
        listing += '\n';
    }
    if (decoding.ended)
        listing += "end\n";
    return listing;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_unsigned(const std::string &text, unsigned long max, unsigned long *value) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long n = strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n > max)
        return false;
    *value = n;
    return true;
}

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (at < line.size()) {
        while (at < line.size() && blank(line[at]))
            ++at;
        size_t start = at;
        while (at < line.size() && !blank(line[at]))
            ++at;
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

// Appends the bytes of one listing line; false when the line is malformed.
bool encode_line(const std::vector<std::string> &words, std::vector<unsigned char> *stream) {
    unsigned long n = 0;
    if (words[0] == "end" && words.size() == 1) {
        stream->push_back(NV_TAG_END);
        return true;
    }
    if (words[0] == "tag" && words.size() == 2 && parse_unsigned(words[1], 255, &n)) {
        stream->push_back(static_cast<unsigned char>(n));
        return true;
    }
    unsigned long id = 0, length = 0;
    if (words.size() < 2 || words.size() > 3 || !parse_unsigned(words[0], 0xFFFF, &id) ||
        !parse_unsigned(words[1], 0xFFFFFFFFUL, &length))
        return false;
    bool no_value = words.size() == 3 && words[2] == "-";
    const std::string hex = words.size() == 3 && !no_value ? words[2] : std::string();
    if (!no_value && hex.size() != 2 * length)
        return false;
    std::vector<unsigned char> value;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        value.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    nv_record record{no_value ? NV_TAG_NO_VALUE : NV_TAG_ITEM, static_cast<uint16_t>(id),
                     static_cast<uint32_t>(length)};
    unsigned char header[NV_RECORD_HEADER_SIZE];
    encode_nv_record(record, header);
    stream->insert(stream->end(), header, header + NV_RECORD_HEADER_SIZE);
    stream->insert(stream->end(), value.begin(), value.end());
    return true;
}

} // namespace

bool encode_nv_listing(const std::string &listing, std::vector<unsigned char> *stream,
                       std::string *error) {
    size_t line_number = 0;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        ++line_number;
        std::vector<std::string> words = words_of(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        if (!encode_line(words, stream)) {
            *error = "line " + std::to_string(line_number) + ": cannot encode '" + line + "'";
            return false;
        }
    }
    return true;
}
