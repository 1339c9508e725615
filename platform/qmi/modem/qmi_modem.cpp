// qmi-modem: the modem behind the QMI client stand-ins. It keeps the modem's
// NV items in a state file, so they outlive every process that reads or
// writes them, answers the client libraries over a UNIX socket, and lets
// tests and people look at and change the modem from the command line.
//
// Files: the socket is $QMI_MODEM_SOCKET (default "/tmp/qmi-modem.sock");
// the state is $QMI_MODEM_STATE (default: the socket path with ".sock"
// replaced by ".state"), and the journal of the requests served is the state
// path followed by ".journal".
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "nv/nvids.h"
#include "qmi/qmi_client.h"
#include "wire.h"

namespace {

// ---- the NV message records, as the modem sees them ----------------------

constexpr uint32_t NV_READ = 0x1001;
constexpr uint32_t NV_WRITE = 0x1002;
constexpr uint32_t NV_READ_REQUEST_SIZE = 2;
// 16 bytes of result, error, valid flag, padding and length, then the 2048-byte value. The write
// request has 8 bytes in front of the same field, hence 2056.
constexpr uint32_t NV_READ_RESPONSE_SIZE = 2064;
constexpr uint32_t NV_WRITE_REQUEST_SIZE = 2056;
constexpr uint32_t NV_WRITE_RESPONSE_SIZE = 8;
constexpr uint32_t NV_VALUE_SIZE = 2048;
constexpr const char *CONNECTION_NAME = "rmnet0";

// Error codes the modem puts into a failed response (result 1).
constexpr int32_t NV_ERROR_NOT_FOUND = 16;
constexpr int32_t NV_ERROR_REFUSED = 17;
constexpr int32_t NV_ERROR_BAD_LENGTH = 18;
constexpr int32_t NV_ERROR_BAD_FLAG = 19;

constexpr uint32_t DEFAULT_OVERLONG = NV_VALUE_SIZE + 1;
// Lies outside the 0 to 65535 of real ids, so it can share the fault map's key type with them
// without a clash.
constexpr int ALL_IDS = -1;

// memcpy copes with any alignment in the byte buffers, and the host's byte order is kept because
// the client's records arrive as raw structs.
void put_u32(unsigned char *p, uint32_t v) {
    memcpy(p, &v, 4);
}
uint32_t get_u32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t get_u16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// ---- the modem's state ----------------------------------------------------

enum class fault_mode { none, missing, refuse, novalid, overlong, silent };

struct item_fault {
    fault_mode mode = fault_mode::none;
    uint32_t length = DEFAULT_OVERLONG; // overlong: the item length answered
};

struct modem_state {
    bool no_modem = false;
    bool refuse_connect = false;
    std::map<int, item_fault> faults; // by id; ALL_IDS for every id
    std::map<uint16_t, std::vector<unsigned char>> items;
};

// parse_fault compares with these names, so a mode printed by write_state can be parsed again. A
// new mode needs an entry here and in parse_fault's list.
const char *fault_name(fault_mode mode) {
    switch (mode) {
    case fault_mode::missing:
        return "missing";
    case fault_mode::refuse:
        return "refuse";
    case fault_mode::novalid:
        return "novalid";
    case fault_mode::overlong:
        return "overlong";
    case fault_mode::silent:
        return "silent";
    case fault_mode::none:
        break;
    }
    return "none";
}

bool parse_fault(const char *text, fault_mode *mode) {
    const fault_mode modes[] = {fault_mode::none,    fault_mode::missing,  fault_mode::refuse,
                                fault_mode::novalid, fault_mode::overlong, fault_mode::silent};
    for (fault_mode m : modes) {
        if (strcmp(text, fault_name(m)) == 0) {
            *mode = m;
            return true;
        }
    }
    return false;
}

bool parse_number(const char *text, unsigned long max, unsigned long *value) {
    // strtoul skips white space and accepts a sign, turning "-1" into a huge number; requiring a
    // leading digit rules both out.
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes the usual C prefixes: "0x10" is 16 and "010" is 8.
    unsigned long v = strtoul(text, &end, 0);
    // errno catches values too big for unsigned long, *end anything behind the number, such as the
    // "z" of "12z".
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_id(const char *text, int *id, bool allow_all) {
    if (allow_all && strcmp(text, "all") == 0) {
        *id = ALL_IDS;
        return true;
    }
    unsigned long v;
    if (!parse_number(text, 0xFFFF, &v))
        return false;
    *id = static_cast<int>(v);
    return true;
}

// Two digits make one byte: "0a1f" gives 0x0a and 0x1f, and an empty text gives an empty value. On
// failure *bytes may hold the pairs read so far.
bool parse_hex(const char *text, std::vector<unsigned char> *bytes) {
    bytes->clear();
    size_t n = strlen(text);
    if (n % 2 != 0)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], '\0'};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        // strtoul would accept a sign or a space before a single digit, so "+5" would pass as 5
        // without these tests.
        if (*end != '\0' || pair[0] == '+' || pair[0] == '-' || pair[0] == ' ')
            return false;
        bytes->push_back(static_cast<unsigned char>(v));
    }
    return bytes->size() <= NV_VALUE_SIZE;
}

std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// One line of the state format: "ID HEX" (an item; no HEX for length 0),
// "fault no-modem", "fault refuse-connect", "fault ID|all MODE [LENGTH]".
// Blank lines and lines starting with '#' are ignored.
bool parse_line(const std::string &line, modem_state *state) {
    std::vector<std::string> w = split_words(line);
    if (w.empty() || w[0][0] == '#')
        return true;
    if (w[0] == "fault") {
        // These two concern the modem as a whole and are tested before the per-id form, where
        // parse_id would reject their words.
        if (w.size() == 2 && w[1] == "no-modem") {
            state->no_modem = true;
            return true;
        }
        if (w.size() == 2 && w[1] == "refuse-connect") {
            state->refuse_connect = true;
            return true;
        }
        int id;
        item_fault f;
        if (w.size() < 3 || w.size() > 4 || !parse_id(w[1].c_str(), &id, true) ||
            !parse_fault(w[2].c_str(), &f.mode))
            return false;
        if (w.size() == 4) {
            unsigned long length;
            if (f.mode != fault_mode::overlong ||
                !parse_number(w[3].c_str(), 0xFFFFFFFFul, &length))
                return false;
            f.length = static_cast<uint32_t>(length);
        }
        // "none" removes the entry, after which the id follows the entry for all ids again if
        // there is one.
        if (f.mode == fault_mode::none)
            state->faults.erase(id);
        else
            state->faults[id] = f;
        return true;
    }
    int id;
    std::vector<unsigned char> value;
    if (w.size() > 2 || !parse_id(w[0].c_str(), &id, false))
        return false;
    if (w.size() == 2 && !parse_hex(w[1].c_str(), &value))
        return false;
    state->items[static_cast<uint16_t>(id)] = value;
    return true;
}

// Reads a state or item file; "-" is standard input. Complains on stderr.
bool parse_file(const char *path, modem_state *state) {
    FILE *in = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (in == nullptr) {
        fprintf(stderr, "qmi-modem: %s: %s\n", path, strerror(errno));
        return false;
    }
    bool ok = true;
    std::string line;
    int number = 0;
    int c;
    // The body runs for EOF as well, so a last line without a newline is still parsed; after a
    // final newline that extra line is empty and ignored.
    do {
        c = fgetc(in);
        if (c != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        ++number;
        if (!parse_line(line, state)) {
            // Lines before the bad one are already in *state, so callers must drop it when this
            // returns false.
            fprintf(stderr, "qmi-modem: %s:%d: bad line: %s\n", path, number, line.c_str());
            ok = false;
            break;
        }
        line.clear();
    } while (c != EOF);
    if (in != stdin)
        fclose(in);
    return ok;
}

// Prints the lines parse_line reads: an item of length 2 as "10 0aff", an empty one as "10", a
// fault as "fault all overlong 2049".
void write_state(FILE *out, const modem_state &state) {
    if (state.no_modem)
        fprintf(out, "fault no-modem\n");
    if (state.refuse_connect)
        fprintf(out, "fault refuse-connect\n");
    for (const auto &[id, f] : state.faults) {
        if (id == ALL_IDS)
            fprintf(out, "fault all %s", fault_name(f.mode));
        else
            fprintf(out, "fault %d %s", id, fault_name(f.mode));
        if (f.mode == fault_mode::overlong)
            fprintf(out, " %u", f.length);
        fprintf(out, "\n");
    }
    for (const auto &[id, value] : state.items) {
        fprintf(out, "%u", id);
        if (!value.empty())
            fputc(' ', out);
        for (unsigned char b : value)
            fprintf(out, "%02x", b);
        fputc('\n', out);
    }
}

// ---- files ----------------------------------------------------------------

std::string state_path() {
    const char *path = getenv("QMI_MODEM_STATE");
    if (path != nullptr && path[0] != '\0')
        return path;
    std::string socket = wire::socket_path();
    const std::string suffix = ".sock";
    // The strict comparison keeps a path that is just ".sock" whole. A path without the suffix,
    // such as "/tmp/m", gives "/tmp/m.state".
    if (socket.size() > suffix.size() &&
        socket.compare(socket.size() - suffix.size(), suffix.size(), suffix) == 0)
        socket.erase(socket.size() - suffix.size());
    return socket + ".state";
}

std::string journal_path() {
    return state_path() + ".journal";
}

// Deterministic demo values: every id of the backup's table and the second
// parts of the long items, of lengths 0 to 96 (the long items' two parts
// 100 to 250 bytes, equal per item).
void default_population(modem_state *state) {
    state->items.clear();
    auto fill = [state](uint16_t id, size_t length) {
        std::vector<unsigned char> value(length);
        // For id 24972 the first bytes are 245, 252 and 3: 24972 * 31 + 1 is 774133, which leaves
        // 245 in one byte, and each further byte adds 7.
        for (size_t k = 0; k < length; ++k)
            value[k] = static_cast<unsigned char>(id * 31u + k * 7u + 1u);
        state->items[id] = value;
    };
    for (size_t i = 0; i < NVIDS_COUNT; ++i)
        fill(nvids[i], nvids[i] % 97);
    // The lengths are 100, 150, 200 and 250. Both parts of an item get the same length because a
    // restore cuts the joined value at its midpoint. The second ids, 54972 to 54975, still fit in
    // 16 bits.
    for (uint16_t id = 24972; id <= 24975; ++id) {
        size_t length = 100 + 50 * static_cast<size_t>(id - 24972);
        fill(id, length);
        fill(static_cast<uint16_t>(id + 30000), length);
    }
}

// The state as stored; a modem that was never set up has the default
// population. False on a damaged state file.
bool load_state(modem_state *state) {
    *state = modem_state();
    std::string path = state_path();
    // A missing file means the default items, while one stored by "clear" exists and loads as a
    // modem without items. Nothing is written here.
    if (access(path.c_str(), F_OK) != 0) {
        default_population(state);
        return true;
    }
    return parse_file(path.c_str(), state);
}

// Replaces the state file in one step (write aside, then rename).
bool save_state(const modem_state &state) {
    std::string path = state_path();
    // Beside the target, so that the rename stays within one directory and a reader finds either
    // the old file or the complete new one.
    std::string temporary = path + ".new";
    FILE *out = fopen(temporary.c_str(), "w");
    if (out == nullptr) {
        fprintf(stderr, "qmi-modem: %s: %s\n", temporary.c_str(), strerror(errno));
        return false;
    }
    fprintf(out, "# qmi-modem state\n");
    write_state(out, state);
    bool ok = fflush(out) == 0 && ferror(out) == 0;
    // fclose stands in front so that the stream is closed even when the flush failed. Its own
    // error counts too, and the rename is then skipped with the old file left in place.
    ok = fclose(out) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        fprintf(stderr, "qmi-modem: cannot store %s: %s\n", path.c_str(), strerror(errno));
        unlink(temporary.c_str());
    }
    return ok;
}

// ---- the server -----------------------------------------------------------

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

struct connection {
    int fd = -1;
    bool connected = false; // a client connection of the DMS service is open
    std::vector<unsigned char> input;
};

// serve's working state, used by a single thread. While dirty is set, memory is newer than the
// file and refresh must not read the file over it.
struct server {
    modem_state state;
    bool dirty = false;    // state changed in memory, not yet stored
    struct stat seen = {}; // the state file as last read or written
    bool seen_valid = false;
    FILE *journal = nullptr;
    std::vector<connection> connections;
};

// save_state puts a new file in place of the old one, so the inode can differ where size and times
// are equal.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Picks up changes made by the command line while serving.
void refresh(server *s) {
    // Reading the file now would lose the unstored writes. The command line asks for a flush
    // before it edits, so the changes of both sides meet in the file.
    if (s->dirty)
        return;
    struct stat now;
    bool exists = stat(state_path().c_str(), &now) == 0;
    if (exists && s->seen_valid && same_file(now, s->seen))
        return;
    if (!exists && !s->seen_valid && !s->state.items.empty())
        return;
    modem_state fresh;
    // A file that does not parse leaves the state in use as it was. Its stat data is still
    // recorded below, so it is parsed again when it changes and not at every request.
    if (load_state(&fresh))
        s->state = fresh;
    s->seen = now;
    s->seen_valid = exists;
}

void flush(server *s) {
    if (!s->dirty)
        return;
    // On failure dirty stays set, so the next flush tries again.
    if (save_state(s->state)) {
        s->dirty = false;
        // Recorded so that refresh does not take the modem's own write for a change from outside.
        s->seen_valid = stat(state_path().c_str(), &s->seen) == 0;
    }
}

void note(server *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void note(server *s, const char *format, ...) {
    if (s->journal == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(s->journal, format, args);
    va_end(args);
    fputc('\n', s->journal);
    // Written out line by line because the "journal" command reads the file from another process.
    fflush(s->journal);
}

// An id's own entry takes precedence over the one for all ids: with "fault all silent" and "fault
// 10 refuse", id 10 is refused and the others stay silent. Null when neither entry exists.
const item_fault *fault_for(const server &s, uint16_t id) {
    auto it = s.state.faults.find(id);
    if (it == s.state.faults.end())
        it = s.state.faults.find(ALL_IDS);
    return it == s.state.faults.end() ? nullptr : &it->second;
}

void send_reply(int fd, uint32_t transaction, int32_t code, const unsigned char *payload,
                uint32_t length) {
    wire::reply header = {wire::KIND_HELLO, transaction, code, length};
    if (wire::send_all(fd, &header, sizeof header) == 0 && length > 0)
        wire::send_all(fd, payload, length);
}

// Builds the answer to an NV read; false when the modem stays silent.
bool answer_read(server *s, uint16_t id, unsigned char *response) {
    const item_fault *f = fault_for(*s, id);
    fault_mode mode = f != nullptr ? f->mode : fault_mode::none;
    auto item = s->state.items.find(id);
    // silent and refuse are tested before the item itself, so they act on ids that have no item
    // too.
    if (mode == fault_mode::silent) {
        note(s, "get %u silent", id);
        return false;
    }
    if (mode == fault_mode::refuse) {
        // The offsets follow the read response record: result at 0, error at 4, valid at 8, length
        // at 12, value at 16. The caller has zeroed the rest.
        put_u32(response, 1);
        put_u32(response + 4, NV_ERROR_REFUSED);
        note(s, "get %u refused", id);
        return true;
    }
    if (mode == fault_mode::missing || item == s->state.items.end()) {
        put_u32(response, 1);
        put_u32(response + 4, NV_ERROR_NOT_FOUND);
        note(s, "get %u missing", id);
        return true;
    }
    // Holds at most 2048 bytes, since parse_hex and answer_write both enforce that limit and the
    // default values are shorter, so the copy stays within the value field.
    const std::vector<unsigned char> &value = item->second;
    if (!value.empty())
        memcpy(response + 16, value.data(), value.size());
    put_u32(response + 12, static_cast<uint32_t>(value.size()));
    response[8] = 1;
    if (mode == fault_mode::novalid) {
        response[8] = 0;
        note(s, "get %u novalid", id);
    } else if (mode == fault_mode::overlong) {
        // Claims more than the value field holds; the field is filled up.
        for (size_t k = value.size(); k < NV_VALUE_SIZE; ++k)
            response[16 + k] = value.empty() ? 0xA5 : value[k % value.size()];
        put_u32(response + 12, f->length);
        note(s, "get %u overlong %u", id, f->length);
    } else {
        note(s, "get %u ok %zu", id, value.size());
    }
    return true;
}

// Applies an NV write and builds its answer; false when silent.
bool answer_write(server *s, const unsigned char *request, unsigned char *response) {
    uint16_t id = get_u16(request);
    uint8_t valid = request[2];
    uint32_t length = get_u32(request + 4);
    const item_fault *f = fault_for(*s, id);
    fault_mode mode = f != nullptr ? f->mode : fault_mode::none;
    // Left before the store below, so a write that times out on the client has changed nothing.
    if (mode == fault_mode::silent) {
        note(s, "set %u valid %u length %u silent", id, valid, length);
        return false;
    }
    // Faults of the modes missing, novalid and overlong concern reads; a write under them is
    // judged by its flag and length alone.
    int32_t error = 0;
    if (mode == fault_mode::refuse)
        error = NV_ERROR_REFUSED;
    else if (valid != 1)
        error = NV_ERROR_BAD_FLAG;
    else if (length > NV_VALUE_SIZE)
        error = NV_ERROR_BAD_LENGTH;
    if (error != 0) {
        put_u32(response, 1);
        put_u32(response + 4, static_cast<uint32_t>(error));
        note(s, "set %u valid %u length %u refused", id, valid, length);
        return true;
    }
    // length is at most 2048 here and serve_message has checked for a payload of 2056 bytes, so 8
    // + length stays inside it.
    s->state.items[id].assign(request + 8, request + 8 + length);
    // Storing waits for flush, so a run of writes can share one replacement of the file.
    s->dirty = true;
    note(s, "set %u valid %u length %u ok", id, valid, length);
    return true;
}

void serve_message(server *s, connection *c, const wire::request &header,
                   const unsigned char *payload) {
    if (header.kind == wire::KIND_HELLO) {
        int32_t code = s->state.no_modem ? QMI_ERR_NO_MODEM : QMI_ERR_NONE;
        note(s, "init %s", code == 0 ? "ok" : "no-modem");
        send_reply(c->fd, header.transaction, code, nullptr, 0);
        return;
    }
    if (header.kind == wire::KIND_CONNECT) {
        std::string name;
        uint32_t service = 0;
        // The payload is the 4-byte service number followed by the name without a terminator. A
        // shorter payload leaves the name empty, which cannot match and so is not accepted.
        if (header.request_length >= 4) {
            memcpy(&service, payload, 4);
            name.assign(reinterpret_cast<const char *>(payload) + 4, header.request_length - 4);
        }
        int32_t code = QMI_ERR_NONE;
        if (s->state.no_modem)
            code = QMI_ERR_NO_MODEM;
        else if (service != wire::SERVICE_DMS || name != CONNECTION_NAME)
            code = QMI_ERR_BAD_ARGUMENT;
        else if (s->state.refuse_connect)
            code = QMI_ERR_REFUSED;
        // Follows the latest attempt: a failed connect also ends an earlier successful one on the
        // same socket.
        c->connected = code == QMI_ERR_NONE;
        note(s, "connect %s %s", name.c_str(), c->connected ? "ok" : "refused");
        send_reply(c->fd, header.transaction, code, nullptr, 0);
        return;
    }
    if (header.kind == wire::KIND_RELEASE) {
        note(s, "release");
        send_reply(c->fd, header.transaction, QMI_ERR_NONE, nullptr, 0);
        return;
    }
    if (header.kind == wire::KIND_FLUSH) {
        flush(s);
        // flush leaves dirty set when the file could not be stored, which is how the caller learns
        // of it.
        send_reply(c->fd, header.transaction, s->dirty ? QMI_ERR_INTERNAL : QMI_ERR_NONE, nullptr,
                   0);
        return;
    }
    if (header.kind == wire::KIND_STOP) {
        note(s, "stop");
        // The answer goes out before the state is stored. The loop in serve ends after this round,
        // and the closing of the socket then tells the caller that the modem is done.
        send_reply(c->fd, header.transaction, QMI_ERR_NONE, nullptr, 0);
        g_stop = 1;
        return;
    }

    // Both lengths must match exactly: the payload is read at fixed offsets afterwards, and the
    // client's response record is filled from a reply of the same size.
    bool read = header.message_id == NV_READ && header.request_length == NV_READ_REQUEST_SIZE &&
                header.response_length == NV_READ_RESPONSE_SIZE;
    bool write = header.message_id == NV_WRITE && header.request_length == NV_WRITE_REQUEST_SIZE &&
                 header.response_length == NV_WRITE_RESPONSE_SIZE;
    // Any other kind ends here too. A frame without an open client gets the invalid-handle code
    // even if its ids and sizes are right.
    if (header.kind != wire::KIND_MESSAGE || !c->connected || (!read && !write)) {
        note(s, "bad message %#x request %u response %u", header.message_id, header.request_length,
             header.response_length);
        send_reply(c->fd, header.transaction,
                   c->connected ? QMI_ERR_BAD_MESSAGE : QMI_ERR_INVALID_HANDLE, nullptr, 0);
        return;
    }
    unsigned char response[NV_READ_RESPONSE_SIZE];
    memset(response, 0, sizeof response);
    bool answered =
        read ? answer_read(s, get_u16(payload), response) : answer_write(s, payload, response);
    // A silent answer sends nothing, so the client runs into its own time-out while the connection
    // stays open.
    if (answered)
        send_reply(c->fd, header.transaction, QMI_ERR_NONE, response, header.response_length);
}

// Serves every complete frame buffered for c; false when c sent garbage.
bool serve_input(server *s, connection *c) {
    for (;;) {
        if (c->input.size() < sizeof(wire::request))
            return true;
        wire::request header;
        memcpy(&header, c->input.data(), sizeof header);
        // Checked before waiting for the payload, as a wild length would otherwise let input grow
        // far beyond a real frame.
        if (header.request_length > wire::MAX_PAYLOAD)
            return false;
        size_t total = sizeof header + header.request_length;
        if (c->input.size() < total)
            return true;
        std::vector<unsigned char> payload(c->input.begin() + sizeof header,
                                           c->input.begin() + static_cast<long>(total));
        c->input.erase(c->input.begin(), c->input.begin() + static_cast<long>(total));
        // Done before each frame, so a change made on the command line holds from the next request
        // on.
        refresh(s);
        serve_message(s, c, header, payload.data());
    }
}

int listen_on(const char *path) {
    // An existing socket file does not show whether its modem is alive; a connection that succeeds
    // does. When it fails, the file is taken for a leftover and removed, because bind fails on a
    // path that exists.
    int probe = wire::connect_to(path);
    if (probe >= 0) {
        close(probe);
        fprintf(stderr, "qmi-modem: a modem already serves %s\n", path);
        return -1;
    }
    unlink(path);
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        fprintf(stderr, "qmi-modem: socket path too long: %s\n", path);
        return -1;
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        fprintf(stderr, "qmi-modem: %s: %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

constexpr int IDLE_FLUSH_MS = 200;

int serve(int listener) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A client that leaves before its reply is sent could otherwise end the modem with this
    // signal; ignored, the send just fails.
    signal(SIGPIPE, SIG_IGN);

    server s;
    // Append mode puts each line at the file's current end, also after "clear" has emptied the
    // file.
    s.journal = fopen(journal_path().c_str(), "a");
    refresh(&s);
    while (!g_stop) {
        // Rebuilt each round: entry 0 is the listener and entry i + 1 belongs to connection i.
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        for (const connection &c : s.connections)
            fds.push_back({c.fd, POLLIN, 0});
        // With nothing to store there is no time limit; with unsaved writes poll returns 0 after
        // 200 ms of quiet.
        int ready = poll(fds.data(), fds.size(), s.dirty ? IDLE_FLUSH_MS : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0) {
            flush(&s);
            continue;
        }
        // Living connections move to a new list, so nothing is erased from the list being walked
        // and the indexes keep matching fds.
        std::vector<connection> kept;
        for (size_t i = 0; i < s.connections.size(); ++i) {
            connection &c = s.connections[i];
            bool alive = true;
            if (fds[i + 1].revents != 0) {
                unsigned char chunk[4096];
                ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    c.input.insert(c.input.end(), chunk, chunk + n);
                    alive = serve_input(&s, &c);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    alive = false;
                }
            }
            if (alive) {
                kept.push_back(std::move(c));
            } else {
                close(c.fd);
                // A departing client's writes are stored at once rather than after the idle time.
                flush(&s);
            }
        }
        s.connections = std::move(kept);
        // Accepted after the walk, as a new connection has no entry in this round's fds.
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connection c;
                c.fd = fd;
                s.connections.push_back(std::move(c));
            }
        }
    }
    // Stored before the connections close: command_stop takes the close as the sign that the modem
    // is done.
    flush(&s);
    for (const connection &c : s.connections)
        close(c.fd);
    close(listener);
    unlink(wire::socket_path());
    if (s.journal != nullptr)
        fclose(s.journal);
    return 0;
}

// ---- the command line -----------------------------------------------------

int usage() {
    fprintf(stderr,
            "usage: qmi-modem COMMAND\n"
            "  serve [--daemon]         answer the QMI client libraries on the socket\n"
            "  stop                     end the serving modem\n"
            "  load FILE                replace items and faults with FILE's (- for stdin)\n"
            "  dump                     print faults and items (the format load reads)\n"
            "  get ID                   print one item's value in hex\n"
            "  set ID [HEX]             store one item (no HEX: length 0)\n"
            "  delete ID                remove one item\n"
            "  clear                    no items, no faults, empty journal\n"
            "  populate                 the default items, no faults\n"
            "  fault no-modem           qmi_init fails\n"
            "  fault refuse-connect     qmi_client_init is refused\n"
            "  fault ID|all MODE [LEN]  MODE: missing refuse novalid overlong silent none\n"
            "  fault none               remove every fault\n"
            "  journal                  print the requests served since the last clear\n"
            "files: $QMI_MODEM_SOCKET (default %s), $QMI_MODEM_STATE\n",
            wire::DEFAULT_SOCKET);
    return 2;
}

int command_serve(int argc, char **argv) {
    bool daemon = argc == 3 && strcmp(argv[2], "--daemon") == 0;
    if (argc > 3 || (argc == 3 && !daemon))
        return usage();
    // Read once just to refuse a damaged state file before the socket is taken; serve loads its
    // own copy.
    modem_state probe;
    if (!load_state(&probe))
        return 1;
    int listener = listen_on(wire::socket_path());
    if (listener < 0)
        return 1;
    if (daemon) {
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "qmi-modem: fork: %s\n", strerror(errno));
            return 1;
        }
        if (pid > 0)
            return 0; // the socket already listens
        setsid();
        // The standard streams go to /dev/null, so a script waiting for the end of this command's
        // output is not held up by the modem.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
    }
    return serve(listener);
}

int command_stop() {
    int fd = wire::connect_to(wire::socket_path());
    if (fd < 0) {
        fprintf(stderr, "qmi-modem: no modem serves %s\n", wire::socket_path());
        return 1;
    }
    wire::request header = {wire::KIND_STOP, 1, 0, 0, 0};
    wire::reply answer;
    int rc = wire::send_request(fd, header, nullptr);
    if (rc == 0)
        rc = wire::receive_reply(fd, 1, &answer, nullptr, 0, wire::now_ms() + 5000);
    // The modem closes its side when it has stored its state and gone.
    char byte;
    // No byte is expected. A result of -1 counts as the close; a byte or another code makes the
    // command fail.
    if (rc == 0)
        rc = wire::receive_all(fd, &byte, 1, wire::now_ms() + 5000) == -1 ? 0 : -1;
    close(fd);
    return rc == 0 ? 0 : 1;
}

// A serving modem may hold writes it has not stored yet: it stores them
// before the command line reads or replaces the state file.
bool sync_with_server() {
    int fd = wire::connect_to(wire::socket_path());
    if (fd < 0)
        return true; // nobody serves; the file is all there is
    wire::request header = {wire::KIND_FLUSH, 1, 0, 0, 0};
    wire::reply answer;
    int rc = wire::send_request(fd, header, nullptr);
    if (rc == 0)
        rc = wire::receive_reply(fd, 1, &answer, nullptr, 0, wire::now_ms() + 5000);
    close(fd);
    if (rc != 0 || answer.code != QMI_ERR_NONE) {
        fprintf(stderr, "qmi-modem: the serving modem cannot store its state\n");
        return false;
    }
    return true;
}

int command_edit(int argc, char **argv) {
    const std::string word = argv[1];
    // Without this a later flush of the serving modem would write its older items over the edit.
    if (!sync_with_server())
        return 1;
    modem_state state;
    // Neither word loads the stored state, so both also work when its file is damaged; state
    // starts without items or faults.
    if (word == "clear" || word == "populate") {
        if (argc != 2)
            return usage();
        if (word == "populate")
            default_population(&state);
        FILE *journal = fopen(journal_path().c_str(), "w");
        if (journal != nullptr)
            fclose(journal);
        return save_state(state) ? 0 : 1;
    }
    if (word == "load") {
        if (argc != 3)
            return usage();
        if (!parse_file(argv[2], &state))
            return 1;
        return save_state(state) ? 0 : 1;
    }
    // The commands from here on change the existing state. Without a state file that is the
    // default population, so the first "set" stores the defaults along with the new item.
    if (!load_state(&state))
        return 1;
    int id;
    if (word == "set" && (argc == 3 || argc == 4) && parse_id(argv[2], &id, false)) {
        std::vector<unsigned char> value;
        if (argc == 4 && !parse_hex(argv[3], &value)) {
            fprintf(stderr, "qmi-modem: bad value: %s\n", argv[3]);
            return 1;
        }
        state.items[static_cast<uint16_t>(id)] = value;
    } else if (word == "delete" && argc == 3 && parse_id(argv[2], &id, false)) {
        state.items.erase(static_cast<uint16_t>(id));
    } else if (word == "fault" && argc == 3 && strcmp(argv[2], "none") == 0) {
        state.no_modem = false;
        state.refuse_connect = false;
        state.faults.clear();
    } else if (word == "fault" && argc >= 3) {
        // The arguments are joined into a line of the state format, so that a fault given here and
        // one in a file go through the same parser.
        std::string line = "fault";
        for (int i = 2; i < argc; ++i)
            line += std::string(" ") + argv[i];
        if (!parse_line(line, &state)) {
            fprintf(stderr, "qmi-modem: bad fault: %s\n", line.c_str() + 6);
            return 1;
        }
    } else {
        return usage();
    }
    return save_state(state) ? 0 : 1;
}

int command_show(int argc, char **argv) {
    const std::string word = argv[1];
    if (word == "journal" && argc == 2) {
        FILE *in = fopen(journal_path().c_str(), "r");
        // A journal that cannot be opened counts as an empty one, with exit code 0. The modem need
        // not be asked to store first, since note writes each line out at once.
        if (in == nullptr)
            return 0;
        int c;
        while ((c = fgetc(in)) != EOF)
            putchar(c);
        fclose(in);
        return 0;
    }
    modem_state state;
    if (!sync_with_server() || !load_state(&state))
        return 1;
    if (word == "dump" && argc == 2) {
        write_state(stdout, state);
        return 0;
    }
    int id;
    if (word == "get" && argc == 3 && parse_id(argv[2], &id, false)) {
        auto item = state.items.find(static_cast<uint16_t>(id));
        if (item == state.items.end()) {
            fprintf(stderr, "qmi-modem: no item %d\n", id);
            return 1;
        }
        for (unsigned char b : item->second)
            printf("%02x", b);
        printf("\n");
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    // The first word picks the handler. The handlers check their own argument counts, except for
    // "stop", which is checked here. A new command needs its word here as well as in its handler.
    const std::string word = argv[1];
    if (word == "serve")
        return command_serve(argc, argv);
    if (word == "stop")
        return argc == 2 ? command_stop() : usage();
    if (word == "dump" || word == "get" || word == "journal")
        return command_show(argc, argv);
    if (word == "load" || word == "set" || word == "delete" || word == "clear" ||
        word == "populate" || word == "fault")
        return command_edit(argc, argv);
    return usage();
}
