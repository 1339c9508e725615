// The --json output of image inspect and nv decode, read back with a JSON parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// Runs the built tool as a separate process on files made in a scratch directory, and checks the
// JSON it prints together with its exit status. A test writes its input, calls run_tool and parses
// the text; output that isn't JSON makes the parser throw, which fails the test. Sound input is
// expected to end with status 0, damaged input with status 1 and ok false. The directory is
// removed with the scratch object, also when an ASSERT leaves the test early.
struct scratch {
    std::string dir;
    scratch() {
        // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char name[] = "/tmp/tool-json-test.XXXXXX";
        dir = mkdtemp(name);
    }
    ~scratch() {
        std::string command = "rm -rf " + dir;
        (void)!system(command.c_str());
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    // Writes by size, so zero bytes inside the content survive. Folders in name must already
    // exist, which is why the tests call mkdir first.
    void write(const std::string &name, const std::string &bytes) const {
        FILE *file = fopen(path(name).c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
};

// Runs the tool with ARGS; its standard output, and its exit status in *status.
std::string run_tool(const std::string &args, int *status) {
    // The shell splits args at spaces, so one string can carry several arguments. Messages on
    // standard error are dropped to keep them out of the JSON.
    std::string command = std::string(UPGRADER_TOOL_PATH) + " " + args + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, got);
    // Called only after reading to the end, so the tool can't be cut off while it is still
    // writing. A tool killed by a signal gives -1, which matches neither expected status.
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

TEST(ToolJson, InspectShowsHeaderTableAndArchiveMembers) {
    scratch s;
    mkdir(s.path("tree").c_str(), 0755);
    mkdir(s.path("tree/etc").c_str(), 0755);
    s.write("tree/etc/conf", "conf\n");
    // packed with the tree's modes, whatever the umask
    chmod(s.path("tree/etc").c_str(), 0755);
    chmod(s.path("tree/etc/conf").c_str(), 0644);
    s.write("modem.bin", "ABCDE");
    int status = -1;
    run_tool("image create --mtime 7 -o " + s.path("a.img") +
                 " system:compressed,clear:" + s.path("tree") + " modem:-:" + s.path("modem.bin"),
             &status);
    ASSERT_EQ(status, 0);
    json report = json::parse(run_tool("image inspect --json " + s.path("a.img"), &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(report["ok"]);
    EXPECT_EQ(report["size"], 2048);
    EXPECT_EQ(report["header"]["mask"], 0x12345678);
    EXPECT_TRUE(report["header"]["crc_ok"]);
    EXPECT_EQ(report["header"]["crc"], report["header"]["crc_computed"]);
    // The header's len leaves out the 12 header bytes themselves.
    EXPECT_EQ(report["header"]["len"], 2048 - 12);
    // Refers into report, so it must not be used after report is assigned again further down.
    const json &entries = report["table"]["entries"];
    ASSERT_EQ(entries.size(), 2u);
    // Entries take 28 bytes each after the 12-byte header, so the two end at 68. The first content
    // starts one more entry size later, at 96, because the end of the table fills a slot too.
    EXPECT_EQ(report["table"]["end_at"], 12 + 2 * 28);
    EXPECT_EQ(entries[0]["name"], "system");
    EXPECT_EQ(entries[0]["flags"], 3);
    EXPECT_TRUE(entries[0]["compressed"]);
    EXPECT_TRUE(entries[0]["clear"]);
    EXPECT_EQ(entries[0]["offset"], 12 + 3 * 28);
    const json &members = entries[0]["archive"]["members"];
    // Stops the test on a wrong count, since indexing a const array past its end is undefined.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]["path"], "etc/");
    EXPECT_EQ(members[0]["type"], "folder");
    EXPECT_EQ(members[1]["path"], "etc/conf");
    EXPECT_EQ(members[1]["size"], 5);
    EXPECT_EQ(members[1]["mode"], 0644);
    // The 7 comes from --mtime, which makes the value independent of when the test wrote the file.
    EXPECT_EQ(members[1]["mtime"], 7);
    EXPECT_EQ(entries[1]["name"], "modem");
    // The second content follows the first without a gap.
    EXPECT_EQ(entries[1]["offset"], entries[0]["end"]);
    EXPECT_EQ(entries[1]["length"], 5);
    EXPECT_FALSE(entries[1].contains("archive"));

    // A damaged checksum: the report says where, and the status is 1.
    FILE *file = fopen(s.path("a.img").c_str(), "r+b");
    // Overwrites the last of the 2048 bytes. The fault is still expected at offset 4, in the
    // header, because a checksum mismatch can't tell which byte changed.
    fseek(file, 2047, SEEK_SET);
    fputc(1, file);
    fclose(file);
    report = json::parse(run_tool("image inspect --json " + s.path("a.img"), &status));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(report["ok"]);
    EXPECT_FALSE(report["header"]["crc_ok"]);
    EXPECT_EQ(report["fault"]["offset"], 4);
}

TEST(ToolJson, InspectShowsModesOwnersAndDeviceNumbers) {
    scratch s;
    mkdir(s.path("tree").c_str(), 0755);
    s.write("tree/su", "su\n");
    chmod(s.path("tree/su").c_str(), 04755);
    // Columns are path, type, mode, owner, group, major and minor. The device and the fifo exist
    // only in this table, not in the tree, so the test needs no privileges to create them.
    s.write("table", "/dev d 755 0 0 - - - - -\n"
                     "/dev/console c 600 0 5 5 1 - - -\n"
                     "/dev/initctl p 600 0 0 - - - - -\n"
                     "/su f 4750 0 10 - - - - -\n");
    int status = -1;
    run_tool("image create --devtable " + s.path("table") + " -o " + s.path("a.img") +
                 " system:compressed:" + s.path("tree"),
             &status);
    ASSERT_EQ(status, 0);
    json report = json::parse(run_tool("image inspect --json " + s.path("a.img"), &status));
    EXPECT_EQ(status, 0);
    const json &archive = report["table"]["entries"][0]["archive"];
    EXPECT_TRUE(archive["ok"]);
    EXPECT_EQ(archive["unpacked"], 3);
    const json &members = archive["members"];
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[1]["path"], "dev/console");
    EXPECT_EQ(members[1]["type"], "chardev");
    EXPECT_EQ(members[1]["mode"], 0600);
    EXPECT_EQ(members[1]["gid"], 5);
    EXPECT_EQ(members[1]["major"], 5);
    EXPECT_EQ(members[1]["minor"], 1);
    EXPECT_EQ(members[2]["type"], "fifo");
    // A fifo has no device numbers, so the key is left out rather than given as 0.
    EXPECT_FALSE(members[2].contains("major"));
    EXPECT_EQ(members[3]["path"], "su");
    // The table's 4750 wins over the 4755 set on the file itself.
    EXPECT_EQ(members[3]["mode"], 04750);
    EXPECT_EQ(members[3]["gid"], 10);
}

TEST(ToolJson, NvDecodeListsRecordsAndTheFault) {
    scratch s;
    // 550 (2 bytes), 141 without value, end
    s.write("stream", std::string("\x01\x26\x02\x02\0\0\0\xab\xcd\x02\x8d\0\0\0\0\0\0", 17));
    int status = -1;
    json out = json::parse(run_tool("nv decode --json " + s.path("stream"), &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out["ok"]);
    ASSERT_EQ(out["records"].size(), 2u);
    // Compares the whole object, so an additional key fails too; the record without a value must
    // have no "value" key.
    EXPECT_EQ(out["records"][0],
              json({{"offset", 0}, {"tag", 1}, {"id", 550}, {"length", 2}, {"value", "abcd"}}));
    EXPECT_EQ(out["records"][1], json({{"offset", 9}, {"tag", 2}, {"id", 141}, {"length", 0}}));
    EXPECT_EQ(out["end_at"], 16);

    // One whole record, then 9 where a tag is due. The record before the fault is still listed.
    s.write("broken", std::string("\x01\x26\x02\x02\0\0\0\xab\xcd\x09", 10));
    out = json::parse(run_tool("nv decode --json " + s.path("broken"), &status));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(out["ok"]);
    EXPECT_EQ(out["records"].size(), 1u);
    EXPECT_EQ(out["fault"]["offset"], 9);
    EXPECT_EQ(out["fault"]["reason"], "bad tag 9");
    EXPECT_EQ(out["trailer"], "missing");
}

TEST(ToolJson, NvDecodeReportsTheTrailer) {
    scratch s;
    // As the backup writes it: the marker (tag 2, id 65535, length "NVTR"),
    // 550 (2 bytes), the end record, then magic, length 17 and crc32 from 0.
    const std::string records = std::string("\x02\xff\xff"
                                            "NVTR"
                                            "\x01\x26\x02\x02\0\0\0\xab\xcd\0",
                                            17);
    s.write("stream", records + std::string("NVTR\x11\0\0\0\x10\x92\x16\x99", 12));
    int status = -1;
    json out = json::parse(run_tool("nv decode --json " + s.path("stream"), &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out["ok"]);
    EXPECT_EQ(out["trailer"], "checked");
    EXPECT_FALSE(out.contains("trailer_reason"));
    ASSERT_EQ(out["records"].size(), 1u);
    // The marker isn't listed as a record; its 7 bytes only show in the first offset.
    EXPECT_EQ(out["records"][0]["offset"], 7);
    EXPECT_EQ(out["end_at"], 16);

    // The marker without a matching trailer: wrong, with the reason; status 1.
    s.write("cut", records + "NVTR");
    out = json::parse(run_tool("nv decode --json " + s.path("cut"), &status));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(out["ok"]);
    EXPECT_EQ(out["trailer"], "wrong");
    EXPECT_EQ(out["trailer_reason"], "4 of its 12 bytes after the end record");
}

} // namespace
