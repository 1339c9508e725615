/*
 * Parses a device table into rows, one for each line that names a member of the tree. Each line is
 * split into words, its numbers go through devtable_number, and its path is stripped of outer
 * slashes and checked part by part. Blank lines, comments and the root itself give no row but
 * still count for the line numbers in messages. The first bad line ends the reading, and rows
 * appended before it stay in lines.
 */
#include "devtable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files.h"

namespace {

bool devtable_number(const std::string &word, int base, bool dash, uint32_t *value) {
    if (dash && word == "-") {
        *value = 0;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(word.c_str(), &end, base);
    // strtoul would wrap "-1" into a large number, so a leading minus is refused, including a lone
    // "-" where dash is false.
    if (word.empty() || word[0] == '-' || *end != '\0' || errno != 0 || n > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

} // namespace

bool read_devtable(const std::string &path, std::vector<devtable_line> *lines) {
    std::vector<unsigned char> bytes;
    if (!read_whole(path, &bytes))
        return false;
    size_t number = 0;
    for (const std::string &line : lines_of(std::string(bytes.begin(), bytes.end()))) {
        ++number;
        const std::vector<std::string> words = words_of(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        devtable_line row{};
        row.where = shown_name(path) + ": line " + std::to_string(number);
        // The order must match the columns from UID to COUNT, because the loop below pairs
        // numbers[i] with words[3 + i]. From i = 2, MAJOR, a "-" is allowed.
        uint32_t *numbers[] = {&row.uid,   &row.gid,       &row.major, &row.minor,
                               &row.start, &row.increment, &row.count};
        // The word count is tested first so that the later indexes exist. MODE is read in base 8:
        // "755" becomes 493.
        bool ok = words.size() == 10 && words[1].size() == 1 &&
                  strchr("fdcbp", words[1][0]) != nullptr &&
                  devtable_number(words[2], 8, false, &row.mode) && row.mode <= 07777;
        for (size_t i = 0; ok && i < 7; ++i)
            ok = devtable_number(words[3 + i], 10, i >= 2, numbers[i]);
        if (!ok) {
            complain("%s: a line is NAME TYPE MODE UID GID MAJOR MINOR START INCREMENT COUNT, "
                     "TYPE one of f d c b p, MODE octal up to 7777, '-' for 0 in the last five",
                     row.where.c_str());
            return false;
        }
        row.type = words[1][0];
        // Paths count from the tree's root, with or without the leading '/'; the root itself
        // is the mount point on the device, not a member.
        std::string name = words[0];
        while (!name.empty() && name[0] == '/')
            name.erase(0, 1);
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name.empty())
            continue;
        // An empty part would pass the loop below, which looks only for "." and "..", so a double
        // slash is caught here.
        bool sane = name.find("//") == std::string::npos;
        for (size_t from = 0; sane && from <= name.size();) {
            size_t slash = name.find('/', from);
            std::string part = name.substr(from, slash == std::string::npos ? slash : slash - from);
            sane = part != "." && part != "..";
            // Behind the last part from becomes size + 1, which ends the loop. "a/../b" stops at
            // its second part.
            from = slash == std::string::npos ? name.size() + 1 : slash + 1;
        }
        if (!sane) {
            complain("%s: '%s' is not a plain path below the tree", row.where.c_str(),
                     words[0].c_str());
            return false;
        }
        row.name = name;
        lines->push_back(row);
    }
    return true;
}
