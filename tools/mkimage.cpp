// mkimage: builds a firmware image for the upgrader, for tests and the lab.
//
// Layout: the 12-byte header, one 28-byte entry per -p/-e option, a
// terminating all-zero entry, the payload files of the -p entries one after
// the other, the -b files (bytes no entry names), then pseudo-random fill up
// to the size given with -s. The header
// carries IMAGE_MASK, len = image size - 12 and the crc over the len bytes
// behind the header, unless options ask for other values.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/image.h"

namespace {

void usage() {
    fprintf(
        stderr,
        "usage: mkimage [options]\n"
        "  -p NAME:FLAGS:FILE           entry whose payload is the content of FILE\n"
        "  -e NAME:FLAGS:OFFSET:LENGTH  entry with the given offset and length, no payload\n"
        "  -b FILE                      bytes of FILE that no entry names, behind the payloads\n"
        "  -s SIZE     fill the image up to SIZE bytes (suffix K or M) with\n"
        "              pseudo-random bytes\n"
        "  -r SEED     seed of the fill (default 1); the same seed gives the same bytes\n"
        "  -n          no partition table: the fill starts right behind the header\n"
        "  -m MASK     mask field (default 0x12345678)\n"
        "  -l LEN      len field (default: image size - 12)\n"
        "  -d DELTA    add DELTA (may be negative) to the len field\n"
        "  -c CRC      crc field (default: computed over the len bytes behind the header,\n"
        "              as far as the image reaches)\n"
        "  -o FILE     output file (default: standard output)\n");
}

// Base 0 lets strtoll take decimal, 0x hex and leading-0 octal. On failure *value is left
// untouched, so a default set by the caller survives.
bool parse_number(const char *text, bool allow_suffix, int64_t *value) {
    // strtoll reports an overflow only through errno and does not clear it on success, so a stale
    // value would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(text, &end, 0);
    if (errno != 0 || end == text)
        return false;
    // For "4K" end stops at the K: n becomes 4096 and end moves on to the terminating zero. "4KB"
    // still fails the check below, because the B is left over.
    if (allow_suffix && (*end == 'K' || *end == 'k')) {
        n *= 1024;
        ++end;
    } else if (allow_suffix && (*end == 'M' || *end == 'm')) {
        n *= 1024 * 1024;
        ++end;
    }
    if (*end != '\0')
        return false;
    *value = n;
    return true;
}

// Parsing into 64 signed bits first lets a negative or too large number be refused; narrowing it
// straight away would wrap it into range.
bool parse_u32(const char *text, uint32_t *value) {
    int64_t n = 0;
    if (!parse_number(text, false, &n) || n < 0 || n > 0xFFFFFFFFLL)
        return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

// Unlike parse_u32 this keeps the sign, so -e can put a negative offset or length into the table.
bool parse_i32(const char *text, int32_t *value) {
    int64_t n = 0;
    if (!parse_number(text, false, &n) || n < INT32_MIN || n > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(n);
    return true;
}

// Empty fields are kept, so the result has one field more than text has separators: "a::b" gives
// "a", "" and "b", and an empty text gives one empty field. parse_entry relies on this when it
// counts fields.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

struct entry_arg {
    ptn_entry entry;
    std::string file; // payload file; empty for -e entries
    bool placed;      // offset and length come from the payload file
};

bool parse_entry(const char *arg, bool with_file, entry_arg *arg_entry) {
    // The file name may hold colons: only the first two separate fields.
    std::vector<std::string> fields = split(arg, ':');
    // "-p boot:1:a:b" splits into four fields; joining the third and later ones gives back the
    // file name "a:b" and leaves three. For -e nothing is joined, so an extra colon fails the
    // count below.
    if (with_file && fields.size() > 3) {
        std::string rest = fields[2];
        for (size_t i = 3; i < fields.size(); ++i)
            rest += ":" + fields[i];
        fields.resize(2);
        fields.push_back(rest);
    }
    if (fields.size() != (with_file ? 3u : 4u))
        return false;
    // One byte of the name field is kept for the terminating zero, so a name of exactly
    // PTN_NAME_SIZE characters is refused too.
    if (fields[0].size() >= PTN_NAME_SIZE) {
        fprintf(stderr, "mkimage: name '%s' longer than %zu characters\n", fields[0].c_str(),
                PTN_NAME_SIZE - 1);
        return false;
    }
    // The memcpy below copies the characters without a terminator; the zeroes set here end the
    // name and pad the field. They also stand in for offset and length of a -p entry until main
    // knows them.
    memset(&arg_entry->entry, 0, sizeof arg_entry->entry);
    memcpy(arg_entry->entry.name, fields[0].data(), fields[0].size());
    if (!parse_u32(fields[1].c_str(), &arg_entry->entry.flags))
        return false;
    arg_entry->placed = with_file;
    if (with_file) {
        arg_entry->file = fields[2];
        return !arg_entry->file.empty();
    }
    return parse_i32(fields[2].c_str(), &arg_entry->entry.offset) &&
           parse_i32(fields[3].c_str(), &arg_entry->entry.length);
}

// Appends to content instead of replacing it. main passes the image itself, so each file lands
// right behind what is already there. After a read error the part read so far stays in content.
bool read_file(const std::string &path, std::vector<unsigned char> *content) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, "mkimage: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        content->insert(content->end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    bool ok = ferror(file) == 0;
    if (!ok)
        fprintf(stderr, "mkimage: %s: read error\n", path.c_str());
    fclose(file);
    return ok;
}

// splitmix64: a fixed, portable sequence, so a seed names the same bytes on
// every machine.
struct fill_stream {
    // The state moves on before it is mixed, so a seed of 0 works like any other.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// Does nothing when the image already has size bytes or more. The index counts from the start of
// the fill, not of the image, so with one seed a shorter fill is a prefix of a longer one,
// wherever it begins.
void fill(std::vector<unsigned char> *image, size_t size, uint64_t seed) {
    fill_stream stream{seed};
    uint64_t word = 0;
    for (size_t i = 0; image->size() < size; ++i) {
        if (i % 8 == 0)
            word = stream.next();
        // Each word is used up low byte first. Shifting, rather than copying memory, keeps the
        // bytes independent of the host's byte order. At i = 10 this takes the second word shifted
        // by 16 bits, its third byte.
        image->push_back(static_cast<unsigned char>(word >> (8 * (i % 8))));
    }
}

bool write_all(FILE *out, const std::vector<unsigned char> &image) {
    // The flush brings out errors that would otherwise stay hidden in the buffer, which matters
    // for standard output because main does not close it.
    return fwrite(image.data(), 1, image.size(), out) == image.size() && fflush(out) == 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<entry_arg> entries;
    std::vector<std::string> blobs;
    // -1 stands for "no -s given", which is why the option itself must refuse negative sizes.
    int64_t size = -1;
    int64_t seed = 1;
    bool table = true;
    uint32_t mask = IMAGE_MASK;
    // These flags tell an explicit 0 from an option that was not given.
    bool fixed_len = false, fixed_crc = false;
    uint32_t len = 0, crc = 0;
    int64_t delta = 0;
    const char *output = nullptr;

    int option;
    while ((option = getopt(argc, argv, "p:e:b:s:r:nm:l:d:c:o:h")) != -1) {
        entry_arg entry{};
        bool ok = true;
        switch (option) {
        case 'p':
        case 'e':
            ok = parse_entry(optarg, option == 'p', &entry);
            if (ok)
                entries.push_back(entry);
            break;
        case 'b':
            blobs.push_back(optarg);
            break;
        case 's':
            ok = parse_number(optarg, true, &size) && size >= 0;
            break;
        case 'r':
            ok = parse_number(optarg, false, &seed);
            break;
        case 'n':
            table = false;
            break;
        case 'm':
            ok = parse_u32(optarg, &mask);
            break;
        case 'l':
            ok = fixed_len = parse_u32(optarg, &len);
            break;
        case 'd':
            ok = parse_number(optarg, false, &delta);
            break;
        case 'c':
            ok = fixed_crc = parse_u32(optarg, &crc);
            break;
        case 'o':
            output = optarg;
            break;
        case 'h':
            usage();
            return 0;
        default:
            ok = false;
        }
        if (!ok) {
            // For an unknown option or a missing argument getopt returns '?' and has printed its
            // own message, so only the usage is added.
            if (optarg != nullptr && option != '?')
                fprintf(stderr, "mkimage: bad argument '%s' for -%c\n", optarg, option);
            usage();
            return 2;
        }
    }
    // Without a table there is nowhere to put an entry, so -n together with -p or -e is refused.
    if (optind != argc || (!table && !entries.empty())) {
        usage();
        return 2;
    }

    // Positions in this vector are offsets in the image. The header is only reserved here, since
    // its len and crc depend on everything that follows.
    std::vector<unsigned char> image(IMAGE_HEADER_SIZE, 0);
    if (table) {
        // With two entries the table ends at 12 + 3 * 28 = 96, which is where the first payload
        // starts. The table must have its full size before a payload is appended, or the offsets
        // would shift.
        size_t table_end = IMAGE_HEADER_SIZE + (entries.size() + 1) * PTN_ENTRY_SIZE;
        image.resize(table_end, 0); // the last entry stays zero: the terminator
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        entry_arg &entry = entries[i];
        if (entry.placed) {
            size_t start = image.size();
            if (!read_file(entry.file, &image))
                return 1;
            entry.entry.offset = static_cast<int32_t>(start);
            entry.entry.length = static_cast<int32_t>(image.size() - start);
        }
        // image.data() is fetched anew for each entry because read_file may have made the vector
        // reallocate. Entries from -e are written with the numbers given, without comparing them
        // to the image.
        encode_ptn_entry(entry.entry, image.data() + IMAGE_HEADER_SIZE + i * PTN_ENTRY_SIZE);
    }
    for (const std::string &blob : blobs) {
        if (!read_file(blob, &image))
            return 1;
    }
    if (size >= 0) {
        // A size equal to what is already there is accepted and adds no fill.
        if (static_cast<uint64_t>(size) < image.size()) {
            fprintf(stderr,
                    "mkimage: header, table and payloads take %zu bytes, more than %" PRId64 "\n",
                    image.size(), size);
            return 1;
        }
        fill(&image, static_cast<size_t>(size), static_cast<uint64_t>(seed));
    }

    if (!fixed_len)
        len = static_cast<uint32_t>(image.size() - IMAGE_HEADER_SIZE);
    // The sum is cut to 32 bits, so a negative delta subtracts: 100 with -4 gives 96. It applies
    // to a len set with -l as well.
    len = static_cast<uint32_t>(len + static_cast<uint64_t>(delta));
    if (!fixed_crc) {
        // The crc follows the final len but stops at the end of the image, so no byte past the
        // buffer is read. In a 1000-byte image 988 bytes lie behind the header: -d -8 covers 980
        // of them, -d 8 still covers 988 while len says 996.
        size_t covered = image.size() - IMAGE_HEADER_SIZE;
        if (len < covered)
            covered = len;
        crc = crc32(0, image.data() + IMAGE_HEADER_SIZE, covered);
    }
    encode_image_header(image_header{mask, crc, len}, image.data());

    FILE *out = stdout;
    if (output != nullptr) {
        // Opening truncates the file, so it waits until the image is complete; a failure before
        // this point leaves an existing output alone.
        out = fopen(output, "wb");
        if (out == nullptr) {
            fprintf(stderr, "mkimage: %s: %s\n", output, strerror(errno));
            return 1;
        }
    }
    bool written = write_all(out, image);
    // fclose can still report a failed write, so its result counts towards success.
    if (out != stdout && fclose(out) != 0)
        written = false;
    if (!written) {
        fprintf(stderr, "mkimage: write failed: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
