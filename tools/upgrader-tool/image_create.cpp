#include "image_create.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "device_layout.h"
#include "files.h"
#include "image/image.h"
#include "image_check.h"
#include "image_sign.h"
#include "tar_archive.h"

namespace {

bool valid_name(const std::string &name, const std::string &where) {
    // The name field needs room for an ending zero, so 15 characters are the most in its 16 bytes;
    // create_image copies names on the strength of this limit. A zero inside the name would cut it
    // short for a reader.
    if (name.empty() || name.size() >= PTN_NAME_SIZE || name.find('\0') != std::string::npos) {
        complain("%s: partition name '%s' must have 1 to %zu characters", where.c_str(),
                 name.c_str(), PTN_NAME_SIZE - 1);
        return false;
    }
    return true;
}

// A payload opened for copying, with its size.
struct payload {
    FILE *file = nullptr;
    uint64_t size = 0;
    payload() = default;
    payload(const payload &) = delete;
    payload &operator=(const payload &) = delete;
    // The source gives up its file, so that exactly one object closes it. The vectors in
    // create_image depend on this when they take in a payload or grow.
    payload(payload &&other) noexcept : file(other.file), size(other.size) { other.file = nullptr; }
    ~payload() {
        if (file != nullptr)
            fclose(file);
    }
};

// WHAT names the payload's entry, or is empty for a blob.
bool open_payload(const std::string &source, const create_options &options, const std::string &what,
                  payload *out) {
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
        complain("%s: %s", source.c_str(), strerror(errno));
        return false;
    }
    // A folder is packed into an anonymous temporary file, so the rest of the code handles it like
    // an archive given ready-made.
    if (S_ISDIR(st.st_mode)) {
        out->file = tmpfile();
        if (out->file == nullptr) {
            complain("cannot make a temporary file: %s", strerror(errno));
            return false;
        }
        if (!pack_directory(source, options.devtable, options.mtime, what, out->file))
            return false;
        // The position after packing is the archive's size; the file is then rewound because
        // copy_payload reads from the current position.
        long end = ftell(out->file);
        if (end < 0 || fseek(out->file, 0, SEEK_SET) != 0) {
            complain("%s: the packed archive is unreadable", source.c_str());
            return false;
        }
        out->size = static_cast<uint64_t>(end);
        return true;
    }
    // The layout is fixed before any copying, so a size must be known now, and st_size gives one
    // for a regular file.
    if (!S_ISREG(st.st_mode)) {
        complain("%s: neither a file nor a folder", source.c_str());
        return false;
    }
    out->file = fopen(source.c_str(), "rb");
    if (out->file == nullptr) {
        complain("%s: %s", source.c_str(), strerror(errno));
        return false;
    }
    // Taken before the content is read; check_archive and copy_payload report a file that has
    // become shorter since.
    out->size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Reads a payload flagged compressed to its end as the device's tar will: *UNPACKED gets the
// bytes of its files. False, with a message naming the entry and the offset, when it is not a
// sound gzip tar archive.
bool check_archive(payload *p, size_t index, const create_entry &entry, layout_entry *sized) {
    // The whole payload is held in memory for the listing and released on return.
    std::vector<unsigned char> bytes(static_cast<size_t>(p->size));
    // The file is rewound after the read, or copy_payload would find itself at the end and fail.
    bool ok = fread(bytes.data(), 1, bytes.size(), p->file) == bytes.size() &&
              fseek(p->file, 0, SEEK_SET) == 0;
    if (!ok) {
        complain("%s: changed or unreadable while read", entry.source.c_str());
        return false;
    }
    gzip_tar_listing listing = list_gzip_tar(bytes.data(), bytes.size());
    if (!listing.ok) {
        complain("%s: offset %zu: entry %zu (%s): payload is not a sound gzip tar archive: %s",
                 entry.source.c_str(), listing.error_at, index, entry.name.c_str(),
                 listing.error.c_str());
        return false;
    }
    // These sizes go to check_layout by way of the layout list; the sized flag marks them as
    // measured, and entries that skip this check keep it false.
    sized->unpacked = listing.unpacked;
    sized->jffs2 = listing.jffs2;
    sized->sized = true;
    return true;
}

// The bytes behind the header, with the checksum of the first COVERED of them.
struct body_writer {
    FILE *out;
    // Counts from the first byte behind the header, not from the start of the image.
    uint64_t covered;
    uint64_t written = 0;
    uint32_t crc = 0;
    bool ok = true;

    void put(const unsigned char *bytes, size_t count) {
        // After a failed write the remaining calls do nothing, so create_image can test ok once at
        // the end instead of after each call.
        if (!ok)
            return;
        if (written < covered) {
            // Only the part below COVERED enters the checksum: with covered 100, written 90 and
            // count 20, the first 10 bytes count. All 20 are still written.
            uint64_t take = covered - written < count ? covered - written : count;
            crc = crc32(crc, bytes, static_cast<size_t>(take));
        }
        ok = fwrite(bytes, 1, count, out) == count;
        written += count;
    }
};

// Copies exactly the size measured earlier, so the offsets in the table stay true; bytes added to
// the file since are left out. False means a read failed, while write errors stay in body->ok.
bool copy_payload(payload *source, const std::string &what, body_writer *body) {
    unsigned char chunk[65536];
    uint64_t left = source->size;
    while (left > 0) {
        size_t want = left < sizeof chunk ? static_cast<size_t>(left) : sizeof chunk;
        if (fread(chunk, 1, want, source->file) != want) {
            complain("%s: changed or unreadable while copied", what.c_str());
            return false;
        }
        body->put(chunk, want);
        left -= want;
    }
    return true;
}

// splitmix64: a fixed, portable sequence, so a seed names the same bytes on every machine.
void put_fill(body_writer *body, uint64_t count, uint64_t seed) {
    uint64_t state = seed;
    unsigned char chunk[65536];
    uint64_t done = 0;
    while (done < count) {
        size_t n = count - done < sizeof chunk ? static_cast<size_t>(count - done) : sizeof chunk;
        // Each step of the generator gives 8 bytes. The chunk size is a multiple of 8, so only the
        // last value can be cut: a count of 10 uses two values and 2 bytes of the second.
        for (size_t i = 0; i < n; i += 8) {
            uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            z ^= z >> 31;
            // Shifting takes the low byte first whatever the byte order of the host, which keeps
            // the sequence the same everywhere.
            for (size_t k = 0; k < 8 && i + k < n; ++k)
                chunk[i + k] = static_cast<unsigned char>(z >> (8 * k));
        }
        body->put(chunk, n);
        done += n;
    }
}

// Writes in blocks of at most 4096: a count of 10000 becomes 4096, 4096 and 1808. A count of 0
// writes nothing.
void put_zeros(body_writer *body, uint64_t count) {
    static const unsigned char zeros[4096] = {};
    while (count > 0) {
        size_t n = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
        body->put(zeros, n);
        count -= n;
    }
}

} // namespace

// Takes "-" or an empty text for 0, a number, or words joined by commas. On failure it prints
// nothing and leaves *FLAGS alone, so each caller words its own message.
bool parse_flags(const std::string &text, uint32_t *flags) {
    if (text.empty() || text == "-") {
        *flags = 0;
        return true;
    }
    // No flag word starts with a digit, so the first character decides between number and words.
    if (text[0] >= '0' && text[0] <= '9')
        return parse_u32(text, flags);
    uint32_t value = 0;
    size_t at = 0;
    // The bound includes the end of the text, so that a comma at the end yields an empty word,
    // which is refused: "clear," is an error.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        std::string word = text.substr(at, comma - at);
        if (word == "compressed")
            value |= PTN_FLAG_COMPRESSED;
        else if (word == "clear")
            value |= PTN_FLAG_CLEAR;
        else
            return false;
        at = comma + 1;
    }
    *flags = value;
    return true;
}

// Returns 0 for a usable entry, 2 for a text of the wrong form and 1 for a name that valid_name
// refuses.
int parse_entry_arg(const std::string &text, create_entry *entry) {
    size_t first = text.find(':');
    // Only the first two colons separate fields, so a path may contain more: "app:clear:a:b" has
    // the path "a:b". When the first is missing, the second counts as missing too.
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || second + 1 >= text.size()) {
        complain("'%s': an entry is NAME:FLAGS:PATH", text.c_str());
        return 2;
    }
    entry->name = text.substr(0, first);
    entry->source = text.substr(second + 1);
    if (!parse_flags(text.substr(first + 1, second - first - 1), &entry->flags)) {
        complain("'%s': flags are compressed, clear, both (compressed,clear), - or a number",
                 text.c_str());
        return 2;
    }
    return valid_name(entry->name, "'" + text + "'") ? 0 : 1;
}

// Splits at every colon and wants exactly four fields, so here, unlike in parse_entry_arg, no
// field can hold a colon.
bool parse_test_entry_arg(const std::string &text, create_entry *entry) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t colon = text.find(':', at);
        // Without a further colon the length is npos, which takes the rest of the text.
        fields.push_back(text.substr(at, colon == std::string::npos ? colon : colon - at));
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    int64_t offset = 0, length = 0;
    // The count is tested first, since the later terms index fields 1 to 3. Negative numbers are
    // accepted as long as they fit 32 bits, so the casts below lose nothing.
    if (fields.size() != 4 || !parse_flags(fields[1], &entry->flags) ||
        !parse_number(fields[2], false, &offset) || !parse_number(fields[3], false, &length) ||
        offset < INT32_MIN || offset > INT32_MAX || length < INT32_MIN || length > INT32_MAX) {
        complain("'%s': a test entry is NAME:FLAGS:OFFSET:LENGTH, each number 32-bit signed",
                 text.c_str());
        return false;
    }
    entry->name = fields[0];
    // Tells create_image to store the offset and length as given and to open no payload for this
    // entry.
    entry->fixed = true;
    entry->offset = static_cast<int32_t>(offset);
    entry->length = static_cast<int32_t>(length);
    return valid_name(entry->name, "'" + text + "'");
}

// Appends to ENTRIES and stops at the first bad line; entries of the lines before it stay in the
// vector.
bool read_manifest(const std::string &path, std::vector<create_entry> *entries) {
    std::vector<unsigned char> bytes;
    if (!read_whole(path, &bytes))
        return false;
    std::string text(bytes.begin(), bytes.end());
    std::string folder;
    // Relative paths in a manifest count from its own folder: in "conf/list" the path "a.tgz"
    // means "conf/a.tgz". From standard input, or without a slash, the folder stays empty and the
    // working directory applies.
    size_t slash = path.rfind('/');
    if (path != "-" && slash != std::string::npos)
        folder = path.substr(0, slash + 1);
    size_t line_number = 0;
    for (const std::string &line : lines_of(text)) {
        ++line_number;
        std::string where = shown_name(path) + ": line " + std::to_string(line_number);
        // NAME, FLAGS, then the path: the rest of the line without its outer blanks.
        std::vector<std::string> words;
        size_t p = 0;
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (words.size() < 3) {
            while (p < line.size() && blank(line[p]))
                ++p;
            if (p >= line.size())
                break;
            size_t start = p;
            // The first two words end at a blank, but the third runs to the end of the line, so a
            // path may hold blanks. words_of would split it.
            if (words.size() < 2) {
                while (p < line.size() && !blank(line[p]))
                    ++p;
            } else {
                // Starts at the end of the line and steps back over blanks; the word has at least
                // one other character, so it cannot become empty.
                p = line.size();
                while (p > start && blank(line[p - 1]))
                    --p;
            }
            words.push_back(line.substr(start, p - start));
        }
        // Blank lines and comments are passed over but still counted, so line numbers in messages
        // match the file. A '#' later in a line is ordinary text.
        if (words.empty() || words[0][0] == '#')
            continue;
        create_entry entry;
        if (words.size() != 3) {
            complain("%s: an entry is NAME FLAGS PATH", where.c_str());
            return false;
        }
        if (!parse_flags(words[1], &entry.flags)) {
            complain("%s: flags are compressed, clear, both (compressed,clear), - or a number",
                     where.c_str());
            return false;
        }
        if (!valid_name(words[0], where))
            return false;
        entry.name = words[0];
        entry.source = words[2][0] == '/' ? words[2] : folder + words[2];
        entries->push_back(entry);
    }
    return true;
}

namespace {

// The sources of an image, open: the payloads of the entries that have one, in entry order,
// with what their archives unpack to, and the blobs.
struct image_sources {
    std::vector<payload> payloads;
    std::vector<layout_entry> sized; // one for each payload
    std::vector<payload> blobs;
};

// What the options ask for that no layout can give, and the warnings about the table; no
// source is looked at. 0, or 1 with a message.
int check_entries(const create_options &options) {
    const std::vector<create_entry> &entries = options.entries;
    if (options.no_table && !entries.empty()) {
        complain("an image without a table has no entries");
        return 1;
    }
    // What the device would do with the table, where it is not what was meant. Test entries
    // (and images shaped by the test options) are left as they are asked for.
    bool test_image = options.no_table || options.size >= 0 || !options.blobs.empty() ||
                      options.set_mask || options.set_len || options.set_crc ||
                      options.len_delta != 0;
    if (entries.empty() && !test_image)
        complain("warning: the image has no entry: the device flashes it and unpacks nothing");
    for (size_t i = 0; i < entries.size(); ++i) {
        const create_entry &entry = entries[i];
        if (entry.fixed)
            continue;
        const char *name = entry.name.c_str();
        bool compressed = (entry.flags & PTN_FLAG_COMPRESSED) != 0;
        if ((entry.flags & PTN_FLAG_CLEAR) != 0 && !compressed)
            complain("warning: entry %zu (%s): clear without compressed: the device passes over "
                     "the entry, and clears nothing",
                     i, name);
        for (size_t j = 0; compressed && j < i; ++j) {
            if (!entries[j].fixed && entries[j].name == entry.name &&
                (entries[j].flags & PTN_FLAG_COMPRESSED) != 0) {
                complain("entries %zu and %zu both unpack into partition '%s': on the device the "
                         "second would unpack over the first%s",
                         j, i, name,
                         (entry.flags & PTN_FLAG_CLEAR) != 0 ? ", its clear wiping what the "
                                                               "first unpacked"
                                                             : "");
                return 1;
            }
        }
    }
    // The table: the entries and the first byte of the terminating one within the first page.
    if (!options.no_table) {
        size_t most = (options.page_size - IMAGE_HEADER_SIZE - 1) / PTN_ENTRY_SIZE;
        if (entries.size() > most) {
            complain("%zu entries do not fit the first page of %zu bytes: the table holds at "
                     "most %zu",
                     entries.size(), options.page_size, most);
            return 1;
        }
    }
    return 0;
}

// Opens every payload (packing folders, reading archives to their end) and every blob, so
// that the layout is known before anything is written. False, with a message.
bool open_sources(const create_options &options, image_sources *sources) {
    size_t index = 0;
    for (const create_entry &entry : options.entries) {
        size_t i = index++;
        if (entry.fixed)
            continue;
        payload p;
        std::string what = "entry " + std::to_string(i) + " (" + entry.name + ")";
        if (!open_payload(entry.source, options, what, &p))
            return false;
        layout_entry sized{i, entry.name, entry.flags, false, 0, 0};
        if ((entry.flags & PTN_FLAG_COMPRESSED) != 0 && !check_archive(&p, i, entry, &sized))
            return false;
        sources->sized.push_back(sized);
        sources->payloads.push_back(std::move(p));
    }
    for (const std::string &blob : options.blobs) {
        payload p;
        if (!open_payload(blob, options, "--test-blob " + blob, &p))
            return false;
        sources->blobs.push_back(std::move(p));
    }
    return true;
}

// The bytes behind the header: the table, the payloads, the blobs, then zeros or the fill up
// to the image's size; then the header over them, and the signature block behind.
int write_image(const create_options &options, const image_plan &plan, image_sources *sources) {
    aside_file out;
    if (!open_aside(options.output, &out))
        return 1;
    unsigned char header[IMAGE_HEADER_SIZE] = {};
    body_writer body{out.file, plan.covered};
    bool ok = fwrite(header, 1, sizeof header, out.file) == sizeof header;
    if (!options.no_table) {
        unsigned char bytes[PTN_ENTRY_SIZE];
        for (const ptn_entry &e : plan.table) {
            encode_ptn_entry(e, bytes);
            body.put(bytes, sizeof bytes);
        }
        put_zeros(&body, PTN_ENTRY_SIZE); // the terminating entry
    }
    size_t p = 0;
    for (const create_entry &entry : options.entries) {
        if (!entry.fixed && !copy_payload(&sources->payloads[p++], entry.source, &body))
            return 1;
    }
    for (size_t b = 0; b < sources->blobs.size(); ++b) {
        if (!copy_payload(&sources->blobs[b], options.blobs[b], &body))
            return 1;
    }
    if (options.size >= 0)
        put_fill(&body, plan.size - plan.end, options.seed);
    else
        put_zeros(&body,
                  plan.size - plan.end); // an image is at least one page: the device reads one
    encode_image_header(image_header{options.set_mask ? options.mask : IMAGE_MASK,
                                     options.set_crc ? options.crc : body.crc, plan.len},
                        header);
    ok = ok && body.ok && fseek(out.file, 0, SEEK_SET) == 0 &&
         fwrite(header, 1, sizeof header, out.file) == sizeof header;
    if (!ok) {
        complain("%s: write failed: %s",
                 options.output == "-" ? "standard output" : options.output.c_str(),
                 strerror(errno));
        return 1;
    }
    if (options.sign_key != nullptr &&
        !append_signature(out.file, plan.size, *options.sign_key, options.signed_fields))
        return 1;
    return commit_aside(&out) ? 0 : 1;
}

} // namespace

int plan_image(const create_options &options, const std::vector<uint64_t> &payload_sizes,
               const std::vector<layout_entry> &sized, uint64_t blob_bytes, image_plan *plan) {
    const std::vector<create_entry> &entries = options.entries;
    image_plan made;
    uint64_t at = IMAGE_HEADER_SIZE;
    if (!options.no_table)
        at += (entries.size() + 1) * PTN_ENTRY_SIZE;
    std::vector<layout_entry> layout;
    size_t p = 0;
    for (const create_entry &entry : entries) {
        ptn_entry e{};
        memcpy(e.name, entry.name.data(), entry.name.size());
        e.flags = entry.flags;
        if (entry.fixed) {
            e.offset = entry.offset;
            e.length = entry.length;
            layout.push_back({made.table.size(), entry.name, entry.flags, false, 0, 0});
        } else {
            const uint64_t size = payload_sizes[p];
            layout.push_back(sized[p++]);
            if (at + size > INT32_MAX) {
                complain("%s: the payload of '%s' would end at offset %" PRIu64
                         ", past %d, the last offset the table holds",
                         entry.source.c_str(), entry.name.c_str(), at + size, INT32_MAX);
                return 1;
            }
            e.offset = static_cast<int32_t>(at);
            e.length = static_cast<int32_t>(size);
            at += size;
        }
        made.table.push_back(e);
    }
    at += blob_bytes;
    made.end = at;
    made.size = at < options.page_size ? options.page_size : at;
    if (options.size >= 0) {
        if (static_cast<uint64_t>(options.size) < at) {
            complain("header, table and payloads take %" PRIu64 " bytes, more than %" PRId64, at,
                     options.size);
            return 1;
        }
        made.size = static_cast<uint64_t>(options.size);
    }
    if (made.size - IMAGE_HEADER_SIZE > UINT32_MAX) {
        complain("an image of %" PRIu64 " bytes does not fit the 32-bit len", made.size);
        return 1;
    }

    if (options.device != nullptr) {
        layout_verdict verdict =
            check_layout(*options.device, made.size, layout, options.bad_blocks);
        if (!verdict.ok) {
            complain("%s: %s", options.device->mtd_file.c_str(), verdict.fault.c_str());
            return 1;
        }
    }

    uint32_t len =
        options.set_len ? options.len : static_cast<uint32_t>(made.size - IMAGE_HEADER_SIZE);
    len = static_cast<uint32_t>(len + static_cast<uint64_t>(options.len_delta));
    made.len = len;
    made.covered = len < made.size - IMAGE_HEADER_SIZE ? len : made.size - IMAGE_HEADER_SIZE;
    // The device unpacks no entry that, or whose payload, the checksum does not cover; a test
    // entry may lie anywhere, but is not signed there.
    for (size_t i = 0; i < made.table.size(); ++i) {
        if ((made.table[i].flags & PTN_FLAG_COMPRESSED) == 0 ||
            (entries[i].fixed && options.sign_key == nullptr))
            continue;
        image_entry_report row{};
        row.at = IMAGE_HEADER_SIZE + i * PTN_ENTRY_SIZE;
        row.entry = made.table[i];
        row.name = entries[i].name;
        row.end = int64_t{made.table[i].offset} + made.table[i].length;
        const std::string outside = uncovered_entry(i, row, len);
        if (!outside.empty()) {
            complain("%s", outside.c_str());
            return 1;
        }
    }
    // The block goes right behind the checksummed bytes: an image of them alone.
    if (options.sign_key != nullptr && IMAGE_HEADER_SIZE + uint64_t{len} != made.size) {
        complain("--sign: len %" PRIu32 " does not cover the %" PRIu64 " bytes behind the header",
                 len, made.size - IMAGE_HEADER_SIZE);
        return 1;
    }
    *plan = std::move(made);
    return 0;
}

int create_image(const create_options &options) {
    if (int status = check_entries(options); status != 0)
        return status;
    image_sources sources;
    if (!open_sources(options, &sources))
        return 1;
    std::vector<uint64_t> payload_sizes;
    for (const payload &p : sources.payloads)
        payload_sizes.push_back(p.size);
    uint64_t blob_bytes = 0;
    for (const payload &b : sources.blobs)
        blob_bytes += b.size;
    image_plan plan;
    if (int status = plan_image(options, payload_sizes, sources.sized, blob_bytes, &plan);
        status != 0)
        return status;
    return write_image(options, plan, &sources);
}
