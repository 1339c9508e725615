// Item names and values handed to nvmram_writenv, the writer of the NV item
// files under "/tmp/nv/".
//
// Input: one byte of flags (bit 0: null name, bit 1: null value, bits 2-3:
// the storage size given as len: 0 the value's length plus one, 1 one less,
// 2 one more, 3 the next byte; bit 4: the item file exists beforehand,
// longer than any value here), then the name up to the first zero byte, then
// the value. The result code and the one message it logs must be those the
// rules of the item files give, checked in their order; a written item must
// be the file "/tmp/nv/<name>" holding the value and its zero byte (an old
// one cut to that), and nothing else may appear in the item directory; a
// refused one leaves an old file as it was.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/owners.h"
#include "frontend/progress.h"
#include "fuzz.h"
#include "kdouble/kdouble.h"

namespace {

std::string g_nv_dir;  // host directory behind "/tmp/nv/"
std::string g_log_dir; // host directory behind "/2ndfile/"

bool valid_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// A name the host can hold as a file of the item directory, whatever the
// rules make of it.
bool valid_path_name(const std::string &name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The entries of the host directory, "." and ".." left out.
int entries(const std::string &dir, std::string *only) {
    dir_guard d{opendir(dir.c_str())};
    FUZZ_CHECK(d.dir != nullptr);
    int n = 0;
    while (dirent *e = readdir(d.dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        ++n;
        *only = e->d_name;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_defaults(argc, argv);
    g_nv_dir = kd::provide_dir("/tmp/nv/");
    g_log_dir = kd::provide_dir("/2ndfile/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t zero = rest.find('\0');
    const std::string name = rest.substr(0, zero);
    const std::string value = zero == std::string::npos ? "" : rest.substr(zero + 1);
    // The value as a C text ends at its first zero byte.
    const std::string text = value.substr(0, value.find('\0'));
    const bool null_name = flags & 1, null_value = flags & 2;
    const bool existing = (flags & 16) != 0 && valid_path_name(name);
    const std::string old(4200, 'o');
    const std::string item = g_nv_dir + "/" + name;
    if (existing)
        std::ofstream(item, std::ios::binary) << old;

    size_t len = text.size() + 1;
    switch ((flags >> 2) & 3) {
    case 1:
        len -= 1;
        break;
    case 2:
        len += 1;
        break;
    case 3:
        len = size > 1 ? data[1] : 0;
        break;
    }

    // The rules, in their order.
    int want = 0;
    std::string message;
    if (null_name) {
        want = 2;
        message = "NVRAM: nvname is NULL\n";
    } else if (null_value || text.size() + 1 > len) {
        want = 4;
        message = "NVMANAGER: the input nv value is invalid for '" + name + "'\n";
    } else if (name.size() > 63) {
        want = 1;
        message = "NVMANAGER: too long nv name to write\n";
    } else {
        for (unsigned char c : name)
            if (!valid_char(c)) {
                want = 1;
                message = "NVMANAGER: invalid character in nv name to write\n";
                break;
            }
    }

    const int got = nvmram_writenv(null_name ? nullptr : name.c_str(),
                                   null_value ? nullptr : value.c_str(), len);
    FUZZ_CHECK(got == want);
    const std::string log_path = g_log_dir + "/uplog";
    FUZZ_CHECK(slurp(log_path) == message);
    unlink(log_path.c_str());

    std::string written;
    const int files = entries(g_nv_dir, &written);
    if ((want == 0 && !name.empty()) || existing) {
        FUZZ_CHECK(files == 1 && written == name);
        FUZZ_CHECK(slurp(item) == (want == 0 ? text + std::string(1, '\0') : old));
        unlink(item.c_str());
    } else {
        FUZZ_CHECK(files == 0);
    }
    return 0;
}
