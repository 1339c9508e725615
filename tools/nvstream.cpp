// nvstream: decodes an NV backup stream (e.g. a nanddump of "fota") into a
// listing, and encodes a listing into a stream, for tests and the lab.
//
// The listing has one record a line:
//   ID LEN HEX   item record; HEX is the value, 2 x LEN lower-case hex
//                digits, left out when LEN is 0
//   ID LEN -     id-and-length record without a value
//   end          the end of the stream
// and, for encode only:
//   tag N        one raw tag byte N (to build streams a restore must refuse)
//   # text       a comment; blank lines are ignored as well
// decode stops at the end record; bytes behind it are not part of the stream.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nv/backup.h"

namespace {

void usage() {
    fprintf(stderr, "usage: nvstream decode [FILE]   print the listing of a stream\n"
                    "       nvstream encode [FILE]   write the stream of a listing to "
                    "standard output\n"
                    "FILE defaults to standard input.\n");
}

// A null path means standard input. The whole input is held in memory before decode or encode
// starts.
bool read_all(const char *path, std::vector<unsigned char> *content) {
    FILE *file = stdin;
    if (path != nullptr) {
        file = fopen(path, "rb");
        if (file == nullptr) {
            fprintf(stderr, "nvstream: %s: %s\n", path, strerror(errno));
            return false;
        }
    }
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        content->insert(content->end(), chunk, chunk + got);
    bool ok = ferror(file) == 0;
    if (!ok)
        fprintf(stderr, "nvstream: read error\n");
    if (file != stdin)
        fclose(file);
    return ok;
}

// Lines are printed as records are decoded, so a fault later in the stream leaves the earlier
// lines on standard output and shows in the exit status 1.
int decode(const std::vector<unsigned char> &stream) {
    size_t at = 0;
    while (at < stream.size()) {
        uint8_t tag = stream[at];
        // The end record is one tag byte without a header, so it has to be recognised before the
        // check that a full header is left.
        if (tag == NV_TAG_END) {
            printf("end\n");
            return 0;
        }
        if (tag != NV_TAG_ITEM && tag != NV_TAG_NO_VALUE) {
            fprintf(stderr, "nvstream: bad tag %u at offset %zu\n", tag, at);
            return 1;
        }
        if (stream.size() - at < NV_RECORD_HEADER_SIZE) {
            fprintf(stderr, "nvstream: truncated record at offset %zu\n", at);
            return 1;
        }
        nv_record record = decode_nv_record(stream.data() + at);
        at += NV_RECORD_HEADER_SIZE;
        // The length is shown but no value bytes follow, so the next record starts right behind
        // this header.
        if (tag == NV_TAG_NO_VALUE) {
            printf("%u %u -\n", record.id, record.length);
            continue;
        }
        // The length comes from the stream and must be checked before the value is read. Comparing
        // it with the bytes left avoids a sum that could wrap; at cannot exceed the size here.
        if (stream.size() - at < record.length) {
            // at already points to the value, so the header size is taken off to name the start of
            // the record.
            fprintf(stderr, "nvstream: truncated value of item %u at offset %zu\n", record.id,
                    at - NV_RECORD_HEADER_SIZE);
            return 1;
        }
        printf("%u %u", record.id, record.length);
        // An empty value prints as "5 0" without a trailing blank, which encode_line reads back as
        // an item of length 0.
        if (record.length > 0)
            putchar(' ');
        for (uint32_t i = 0; i < record.length; ++i)
            printf("%02x", stream[at + i]);
        putchar('\n');
        at += record.length;
    }
    // Reached when the bytes run out exactly between two records, and also for an empty input.
    fprintf(stderr, "nvstream: no end record in %zu bytes\n", stream.size());
    return 1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// strtoul would accept a sign and wrap a negative number, so signs are refused first. The base is
// fixed at 10: "010" is ten, and "0x10" fails because parsing stops at the x.
bool parse_unsigned(const std::string &text, unsigned long max, unsigned long *value) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long n = strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n > max)
        return false;
    *value = n;
    return true;
}

// A carriage return separates words like a blank does, so listings with CRLF line ends work. A
// line of separators only gives an empty vector.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
            ++at;
        size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r')
            ++at;
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

// Appends the bytes of one listing line; false when the line is malformed.
bool encode_line(const std::vector<std::string> &words, std::vector<unsigned char> *stream) {
    unsigned long n = 0;
    // words must not be empty; encode skips such lines before calling.
    if (words[0] == "end" && words.size() == 1) {
        stream->push_back(NV_TAG_END);
        return true;
    }
    // A bad number, as in "tag 256", falls through to the record case below, where "tag" is not a
    // valid id and the line is refused.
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
    // "7 2 0aff" has four digits for two bytes and passes; "7 2" is refused because no digits were
    // given. The match also makes the digit count even, so hex[i + 1] below stays in range.
    if (!no_value && hex.size() != 2 * length)
        return false;
    nv_record record{no_value ? NV_TAG_NO_VALUE : NV_TAG_ITEM, static_cast<uint16_t>(id),
                     static_cast<uint32_t>(length)};
    unsigned char header[NV_RECORD_HEADER_SIZE];
    encode_nv_record(record, header);
    stream->insert(stream->end(), header, header + NV_RECORD_HEADER_SIZE);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
        // By now the header and perhaps some value bytes are in stream. That does no harm because
        // encode gives up without writing any of it.
        if (high < 0 || low < 0)
            return false;
        stream->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// Nothing is written until every line has been encoded, so a malformed listing produces no partial
// stream. No end record is added: the listing must contain its own "end".
int encode(const std::vector<unsigned char> &listing) {
    std::vector<unsigned char> stream;
    size_t line_number = 0;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = at;
        while (end < listing.size() && listing[end] != '\n')
            ++end;
        std::string line(listing.begin() + static_cast<long>(at),
                         listing.begin() + static_cast<long>(end));
        // Steps over the newline. For a last line without one, at becomes size + 1 and the loop
        // ends.
        at = end + 1;
        // Blank and comment lines count too, so the number in a message matches the line in the
        // listing.
        ++line_number;
        std::vector<std::string> words = words_of(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        if (!encode_line(words, &stream)) {
            fprintf(stderr, "nvstream: line %zu: cannot encode '%s'\n", line_number, line.c_str());
            return 1;
        }
    }
    if (fwrite(stream.data(), 1, stream.size(), stdout) != stream.size() || fflush(stdout) != 0) {
        fprintf(stderr, "nvstream: write failed: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3 ||
        (strcmp(argv[1], "decode") != 0 && strcmp(argv[1], "encode") != 0)) {
        usage();
        return 2;
    }
    const char *path = argc == 3 && strcmp(argv[2], "-") != 0 ? argv[2] : nullptr;
    std::vector<unsigned char> input;
    if (!read_all(path, &input))
        return 1;
    return strcmp(argv[1], "decode") == 0 ? decode(input) : encode(input);
}
