/*
 * Turns NV backup streams into listings or JSON, and listings back into streams. The add functions
 * bind each command's options to a struct that the parser fills, and the run functions then work
 * from that struct and return the exit status. Decoding reads the whole input, hands it to the
 * stream decoder and prints the result before judging it, while encoding builds the whole stream
 * in memory before any output is written.
 */
#include "nv_commands.h"

#include <vector>

#include "command_line.h"
#include "files.h"
#include "nv_stream.h"

using json = nlohmann::json;

int run_nv_decode(const nv_decode_command &command) {
    const std::string &file = command.file;
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    // A page size of 0 gives a limit of 0, which the decoder takes as no limit; 2048 refuses
    // values longer than 4096 bytes. Widening before the doubling keeps a large size from wrapping
    // where size_t has 32 bits.
    nv_decoding d = decode_nv_stream(bytes.data(), bytes.size(), 2 * uint64_t{command.page_size});
    if (command.as_json) {
        json records = json::array();
        static const char digits[] = "0123456789abcdef";
        for (const nv_stream_record &row : d.records) {
            json r = {{"offset", row.at},
                      {"tag", row.record.tag},
                      {"id", row.record.id},
                      {"length", row.record.length}};
            // Only item records get a "value" key, an empty string when the length is 0. The
            // record holds just an offset, so the digits come from bytes, high nibble first: 0xa5
            // becomes "a5".
            if (row.record.tag == NV_TAG_ITEM) {
                std::string hex;
                for (uint32_t i = 0; i < row.record.length; ++i) {
                    hex += digits[bytes[row.value_at + i] >> 4];
                    hex += digits[bytes[row.value_at + i] & 15];
                }
                r["value"] = hex;
            }
            records.push_back(r);
        }
        // A missing trailer still counts as ok, since older streams have none; only a fault or a
        // wrong trailer makes it false.
        json out = {{"file", shown_name(file)},
                    {"records", records},
                    {"ok", d.fault.empty() && d.trailer != nv_trailer_state::wrong},
                    {"trailer", nv_trailer_name(d.trailer)}};
        if (d.trailer == nv_trailer_state::wrong)
            out["trailer_reason"] = d.trailer_fault;
        if (d.ended)
            out["end_at"] = d.end_at;
        else
            out["fault"] = {{"offset", d.fault_at}, {"reason", d.fault}};
        print_json(out);
    } else {
        std::string listing = nv_listing(bytes.data(), d);
        fwrite(listing.data(), 1, listing.size(), stdout);
    }
    // The records read before a fault are already on standard output here, so a refused stream
    // still shows how far it was readable.
    if (!d.ended) {
        complain("%s: offset %zu: %s", printable(shown_name(file)).c_str(), d.fault_at,
                 d.fault.c_str());
        return EXIT_REFUSED;
    }
    if (d.trailer == nv_trailer_state::wrong) {
        complain("%s: trailer wrong (%s)", printable(shown_name(file)).c_str(),
                 d.trailer_fault.c_str());
        return EXIT_REFUSED;
    }
    return 0;
}

int run_nv_encode(const nv_encode_command &command) {
    const std::string &file = command.file;
    std::vector<unsigned char> bytes;
    if (!read_whole(file, &bytes))
        return EXIT_REFUSED;
    std::vector<unsigned char> stream;
    std::string error;
    // The flag is inverted because the encoder asks whether to add the marker and trailer, not
    // whether to omit them.
    if (!encode_nv_listing(std::string(bytes.begin(), bytes.end()), &stream, &error,
                           !command.no_trailer)) {
        complain("%s: %s", printable(shown_name(file)).c_str(), error.c_str());
        return EXIT_REFUSED;
    }
    return write_output(command.output, stream.data(), stream.size());
}

// The parser keeps references to the fields, so the command must outlive the parse.
void add_nv_decode(CLI::App *decode, nv_decode_command *command) {
    command->app = decode;
    decode->add_option("FILE", command->file, "the stream ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    decode->add_flag("--json", command->as_json, "JSON for scripts");
    decode
        ->add_option("--page-size", command->page_size,
                     "refuse values over twice this page size of \"fota\", as the restore "
                     "does (default: no limit)")
        ->type_name("BYTES");
}

void add_nv_encode(CLI::App *encode, nv_encode_command *command) {
    command->app = encode;
    encode->add_option("FILE", command->file, "the listing ('-': standard input)")
        ->type_name("FILE")
        ->capture_default_str();
    encode->add_option("-o,--output", command->output, "the stream ('-': standard output)")
        ->type_name("FILE")
        ->capture_default_str();
    encode->add_flag("--no-trailer", command->no_trailer,
                     "the records alone, as older devices wrote them: no marker, no trailer");
}
