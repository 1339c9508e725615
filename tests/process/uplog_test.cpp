#include <gtest/gtest.h>

#include <string>

#include "process/uplog.h"

namespace {

std::string escaped(const std::string &bytes, size_t room = LOG_NAME_MAX + 1) {
    std::string out(room, 'X');
    const size_t n = uplog_escape(out.data(), room, bytes.data(), bytes.size());
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

// What each kind of byte becomes in a log line: nothing that ends or
// rewrites the line passes, well-formed UTF-8 text does.
TEST(LogName, EscapesWhatWouldForgeOrHideALine) {
    const struct {
        std::string name, logged;
    } cases[] = {
        {"etc/conf", "etc/conf"},
        {"a b~!\"#$%&()*+,-./:;<=>?@[]^_`{|}", "a b~!\"#$%&()*+,-./:;<=>?@[]^_`{|}"},
        {"x\nflash firmware success", "x\\nflash firmware success"},
        {"a\rb\tc\\d'e", "a\\rb\\tc\\\\d\\'e"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J\x7f\x01\x1f", "\\x1b[2J\\x7f\\x01\\x1f"},
        {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
        // Bytes that are no UTF-8 (a Latin-1 CSI among them), cut or overlong forms,
        // surrogates, past U+10FFFF.
        {"\x9b"
         "31m\xff\xfe",
         "\\x9b31m\\xff\\xfe"},
        {"\xc3", "\\xc3"},
        {"\xe6\x97", "\\xe6\\x97"},
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // C1 controls, line and paragraph separators, bidirectional overrides.
        {"\xc2\x85\xc2\x9b", "\\xc2\\x85\\xc2\\x9b"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
        {"\xe2\x80\xae"
         "exe.txt",
         "\\xe2\\x80\\xaeexe.txt"},
        {"\xe2\x81\xa6\xe2\x80\x8f", "\\xe2\\x81\\xa6\\xe2\\x80\\x8f"},
        {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(escaped(c.name), c.logged) << c.logged;
        if (c.name.find('\0') == std::string::npos) {
            EXPECT_STREQ(log_name{c.name.c_str()}.text, c.logged.c_str());
        }
    }
}

// A name too long for the line is cut on a whole escape or character and
// says so; one that fits exactly is whole.
TEST(LogName, CutsALongNameVisibly) {
    EXPECT_EQ(escaped("abcdef", 10), "abcdef");
    EXPECT_EQ(escaped("abcdefg", 10), "abcdef...");
    EXPECT_EQ(escaped("abcd\n", 10), "abcd\\n");
    EXPECT_EQ(escaped("abc\x01", 10), "abc...");
    EXPECT_EQ(escaped("abcd\xe6\x97\xa5", 10), "abcd...");
    const std::string long_name(5000, '\n');
    const std::string logged = log_name{long_name.c_str()}.text;
    EXPECT_LE(logged.size(), LOG_NAME_MAX);
    EXPECT_EQ(logged.substr(logged.size() - 3), "...");
    EXPECT_EQ(logged.substr(0, 4), "\\n\\n");
    EXPECT_EQ(logged.find('\n'), std::string::npos);
}

} // namespace
