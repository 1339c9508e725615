// The "uncompress" command over images built here: the table walk, the
// temporary archive, the clearing of a mount point and the tar runs, which
// the kernel double records (and plays through a handler) instead of running.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "../capture.h"
#include "../signing.h"
#include "../stored_floor_double.h"
#include "image/image.h"
#include "image/uncompress.h"
#include "kdouble/kdouble.h"
#include "volumes/mounts.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

constexpr int FIRMWARE = 0;
constexpr uint32_t BLOCK = 0x4000;
constexpr uint32_t PAGE = 0x200;
constexpr uint32_t BLOCKS = 8;
const kd::geometry GEOMETRY{BLOCKS * BLOCK, BLOCK, PAGE};

constexpr const char *VERIFIED = "begin to check\nfirmware is ok\n";
constexpr const char *ARCHIVE = "/tmp/bin.tgz";
// The payload uncompressed, a file without a name, as tar's arguments show it.
constexpr const char *UNPACKED = "<unpacked>";

// tar's argument vectors, with each descriptor path it is given shown as
// what it names (see Uncompress::named).
const std::vector<std::string> tar_into(const std::string &mount_point) {
    return {"tar", "xvf", UNPACKED, "-C", mount_point};
}
const std::vector<std::string> TAR_TEST = {"tar", "tf", UNPACKED};

std::string found(const std::string &name) {
    return "found a compress image for ptn '" + name + "'\n";
}

std::string text(const bytes &b) {
    return std::string(b.begin(), b.end());
}

bytes pattern(size_t length, unsigned seed) {
    bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<unsigned char>(seed * 29 + i * 7 + 1);
    return b;
}

// A member of a tar archive made here.
struct tar_member {
    std::string name;
    char type; // '0' file, '5' folder, '2' symbolic link, ...
    std::string data;
    std::string link;
    tar_member(std::string n, char t = '0', std::string d = "", std::string l = "")
        : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)) {}
};

void put_octal(unsigned char *field, size_t len, uint64_t value) {
    snprintf(reinterpret_cast<char *>(field), len, "%0*llo", static_cast<int>(len - 1),
             static_cast<unsigned long long>(value));
}

// One ustar header block of the member (name within 100 bytes).
bytes tar_header(const std::string &name, char type, size_t size, const std::string &link) {
    bytes h(512, 0);
    memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    put_octal(h.data() + 100, 8, type == '5' ? 0755 : 0644);
    put_octal(h.data() + 108, 8, 0);
    put_octal(h.data() + 116, 8, 0);
    put_octal(h.data() + 124, 12, size);
    put_octal(h.data() + 136, 12, 0);
    h[156] = static_cast<unsigned char>(type);
    memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
    memcpy(h.data() + 257, "ustar", 6);
    memcpy(h.data() + 263, "00", 2);
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(reinterpret_cast<char *>(h.data() + 148), 8, "%06o", sum);
    return h;
}

void append_padded(bytes &out, const std::string &data) {
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), (512 - data.size() % 512) % 512, 0);
}

// A tar archive of the members, in order, ended by two empty blocks. A name
// or a link target longer than 100 bytes goes into a GNU long name or long
// link header ahead.
bytes tar_of(const std::vector<tar_member> &members) {
    bytes out;
    for (const tar_member &m : members) {
        if (m.name.size() > 100) {
            const bytes l = tar_header("././@LongLink", 'L', m.name.size() + 1, "");
            out.insert(out.end(), l.begin(), l.end());
            append_padded(out, m.name + '\0');
        }
        if (m.link.size() > 100) {
            const bytes l = tar_header("././@LongLink", 'K', m.link.size() + 1, "");
            out.insert(out.end(), l.begin(), l.end());
            append_padded(out, m.link + '\0');
        }
        const bool data = m.type == '0' || m.type == '7' || m.type == 'x';
        const bytes h = tar_header(m.name, m.type, data ? m.data.size() : 0, m.link);
        out.insert(out.end(), h.begin(), h.end());
        if (data)
            append_padded(out, m.data);
    }
    out.insert(out.end(), 1024, 0);
    return out;
}

// A payload as tar gets it: an archive of one file of patterned bytes (the
// double's gunzip hands its input on as it is).
bytes payload(size_t length, unsigned seed) {
    const bytes content = pattern(length, seed);
    return tar_of({{"f" + std::to_string(seed), '0', text(content), ""}});
}

// An image: the header, the table in the first page (junk behind its
// terminating byte), then the payloads, each behind a few junk bytes so
// that no offset is aligned. len covers everything behind the header.
struct image_builder {
    std::vector<ptn_entry> entries;
    bytes body; // from image offset PAGE on
    bool terminated = true;

    int32_t add(const std::string &name, uint32_t flags, const bytes &payload) {
        body.insert(body.end(), 3, 0xEE);
        const int32_t offset = static_cast<int32_t>(PAGE + body.size());
        body.insert(body.end(), payload.begin(), payload.end());
        entry(name, flags, offset, static_cast<int32_t>(payload.size()));
        return offset;
    }

    void entry(const std::string &name, uint32_t flags, int32_t offset, int32_t length) {
        ptn_entry e{};
        memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
        e.flags = flags;
        e.offset = offset;
        e.length = length;
        entries.push_back(e);
    }

    bytes build() const {
        bytes im(PAGE, 0);
        size_t at = IMAGE_HEADER_SIZE;
        for (const ptn_entry &e : entries) {
            if (at + PTN_ENTRY_SIZE > PAGE) {
                ADD_FAILURE() << "more entries than the first page holds";
                break;
            }
            encode_ptn_entry(e, im.data() + at);
            at += PTN_ENTRY_SIZE;
        }
        // Junk up to the page's end, the terminating byte first.
        for (size_t i = at; i < PAGE; ++i)
            im[i] = 0xA5;
        if (terminated && at < PAGE)
            im[at] = 0;
        im.insert(im.end(), body.begin(), body.end());
        const uint32_t len = static_cast<uint32_t>(im.size() - IMAGE_HEADER_SIZE);
        encode_image_header({IMAGE_MASK, crc32(0, im.data() + IMAGE_HEADER_SIZE, len), len},
                            im.data());
        return im;
    }
};

// What one tar run found when it started.
struct tar_run {
    std::vector<std::string> argv; // descriptor paths shown as what they name
    std::string archive;           // read through the descriptor tar was given
    std::vector<std::string> tree; // of the folder it was given
};

// Every path under dir, relative, sorted; directories end in "/". Symbolic
// links are listed, not followed.
std::vector<std::string> tree_of(const std::string &dir) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string p = it->path().lexically_relative(dir).string();
        if (it->is_directory() && !it->is_symlink())
            p += "/";
        paths.push_back(p);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

void write_host_file(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::string read_host_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    std::string content;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        content.append(chunk, got);
    fclose(f);
    return content;
}

// What tar makes of an archive made by tar_of in the folder dir: folders,
// files, links and hard links, with the folders on their way; a file or
// link replaces what was at its name (not followed), a folder is kept.
void extract(const std::string &archive, const std::string &dir) {
    const auto normal = [](const std::string &raw) {
        std::string out;
        for (size_t at = 0; at <= raw.size();) {
            size_t end = raw.find('/', at);
            if (end == std::string::npos)
                end = raw.size();
            const std::string part = raw.substr(at, end - at);
            if (!part.empty() && part != ".")
                out += (out.empty() ? "" : "/") + part;
            at = end + 1;
        }
        return out;
    };
    std::string long_name, long_link;
    for (size_t at = 0; at + 512 <= archive.size(); at += 512) {
        const char *h = archive.data() + at;
        if (h[0] == '\0')
            continue;
        const size_t size = strtoul(std::string(h + 124, 11).c_str(), nullptr, 8);
        const char type = h[156];
        const std::string data = archive.substr(at + 512, size);
        const size_t blocks = (size + 511) / 512 * 512;
        if (type == 'x' || type == 'g') {
            // A "path" record names the next member.
            const size_t path = data.find(" path=");
            if (type == 'x' && path != std::string::npos)
                long_name = data.substr(path + 6, data.find('\n', path) - path - 6);
            at += blocks;
            continue;
        }
        if (type == 'L' || type == 'K') {
            (type == 'L' ? long_name : long_link) = data.c_str();
            at += blocks;
            continue;
        }
        const std::string name =
            normal(long_name.empty() ? std::string(h, strnlen(h, 100)) : long_name);
        const std::string link =
            long_link.empty() ? std::string(h + 157, strnlen(h + 157, 100)) : long_link;
        long_name.clear();
        long_link.clear();
        const fs::path path = fs::path(dir) / name;
        std::error_code ec;
        if (!name.empty())
            fs::create_directories(path.parent_path(), ec);
        if (type == '5' || (type == '0' && name.back() == '/')) {
            fs::create_directory(path, ec);
            continue;
        }
        if (fs::is_symlink(path) || (fs::exists(path) && !fs::is_directory(path)))
            fs::remove(path, ec);
        if (type == '2')
            fs::create_symlink(link, path, ec);
        else if (type == '1')
            fs::create_hard_link(fs::path(dir) / normal(link), path, ec);
        else if (type == '0' || type == '7')
            write_host_file(path.string(), data);
        at += blocks; // the data of files and of extended headers
    }
}

class Uncompress : public kd::machine {
  protected:
    void SetUp() override {
        kd::machine::SetUp();
        mounts_text.clear();
        mount_dirs.clear();
        runs.clear();
        tests.clear();
        statuses.clear();
        test_statuses.clear();
        order.clear();
        unpack = nullptr;
        on_test = nullptr;
        real_tar = true;
        kd::provide_dir("/2ndfile/");
        archive = kd::provide_file(ARCHIVE);
        outside = kd::provide_dir("/elsewhere/");
        kd::add_mtd(FIRMWARE, "firmware", GEOMETRY);
        kd::add_mtd(1, "scrub", {4 * BLOCK, BLOCK, PAGE});
        kd::add_mtd(3, "system", {4 * BLOCK, BLOCK, PAGE});
        kd::add_mtd(4, "modem", {4 * BLOCK, BLOCK, PAGE});
        kd::add_mtd(5, "data", {4 * BLOCK, BLOCK, PAGE});
        mount(3, "/mnt/system");
        mount(4, "/mnt/modem");
        gunzip_statuses.clear();
        gunzipped.clear();
        kd::on_spawn([this](const std::vector<std::string> &argv) {
            if (argv[0] == "gunzip") {
                // Hands its input on as it is, from where it was given it.
                order.push_back("gunzip");
                gunzipped.push_back(argv.size() == 2 && argv[1] == "-c" ? pass_on() : "<argv>");
                int status = 0;
                if (!gunzip_statuses.empty()) {
                    status = gunzip_statuses.front();
                    gunzip_statuses.erase(gunzip_statuses.begin());
                }
                return status;
            }
            std::vector<std::string> shown = argv;
            for (std::string &word : shown)
                word = named(word);
            const bool listing = argv.size() == 3 && argv[1] == "tf";
            tar_run run{shown, argv.size() >= 3 ? read_host_file(argv[2]) : "", {}};
            if (argv.size() == 5)
                run.tree = tree_of(argv[4]);
            std::vector<int> &queue = listing ? test_statuses : statuses;
            (listing ? tests : runs).push_back(run);
            order.push_back(argv.size() > 1 ? argv[1] : "");
            if (listing && on_test)
                on_test();
            int status = 0;
            if (!queue.empty()) {
                status = queue.front();
                queue.erase(queue.begin());
            }
            if (!listing && real_tar && status == 0 && argv.size() == 5)
                extract(run.archive, argv[4]);
            if (unpack && !listing)
                unpack(shown);
            return status;
        });
    }

    // gunzip's part: its input from the start to its output; what it read.
    static std::string pass_on() {
        std::string got;
        char chunk[4096];
        ssize_t n;
        while ((n = read(kd::child_input(), chunk, sizeof chunk)) > 0)
            got.append(chunk, static_cast<size_t>(n));
        if (kd::child_output() < 0 ||
            write(kd::child_output(), got.data(), got.size()) != static_cast<ssize_t>(got.size()))
            return "<no output>";
        return got;
    }

    // The device path of what a "/proc/self/fd/N" argument names (the
    // archive or a mount point; the file without a name is UNPACKED), so
    // that tar is seen to get descriptors it keeps; a path given as a path
    // is marked, any other word is itself.
    std::string named(const std::string &word) const {
        const std::string prefix = "/proc/self/fd/";
        if (word.compare(0, prefix.size(), prefix) != 0)
            return word[0] == '/' ? "<by path> " + word : word;
        const std::vector<int> &kept = kd::child_kept();
        if (std::find(kept.begin(), kept.end(), std::stoi(word.substr(prefix.size()))) ==
            kept.end())
            return "<not kept> " + word;
        std::error_code ec;
        const fs::path target = fs::read_symlink(word, ec);
        const std::string shown = target.string();
        if (shown.size() > 10 && shown.compare(shown.size() - 10, 10, " (deleted)") == 0)
            return UNPACKED;
        if (target == fs::canonical(archive, ec))
            return ARCHIVE;
        for (const auto &[mount_point, dir] : mount_dirs)
            if (target == fs::canonical(dir, ec))
                return mount_point;
        return target.string();
    }

    // A jffs2 mount of /dev/mtdblockN at the mount point, in /proc/mounts:
    // its folder the root of that device's file system.
    std::string mount(int index, const std::string &mount_point) {
        mounts_text += "/dev/mtdblock" + std::to_string(index) + " " + mount_point +
                       " jffs2 rw,relatime 0 0\n";
        kd::set_file("/proc/mounts", "rootfs / rootfs rw 0 0\n" + mounts_text);
        mount_dirs[mount_point] = kd::provide_dir(mount_point + "/");
        kd::add_file_system(mount_dirs[mount_point], makedev(31, index));
        return mount_dirs[mount_point];
    }

    void store(const bytes &image) { kd::program(FIRMWARE, 0, image.data(), image.size()); }

    std::string archive_path() const { return archive; }

    std::string archive, outside, mounts_text;
    std::map<std::string, std::string> mount_dirs; // mount point -> host directory
    std::vector<tar_run> runs;                     // the unpacking runs
    std::vector<tar_run> tests;                    // the runs that test an archive first
    std::vector<int> statuses;      // the unpacking runs' exit statuses in turn, then 0
    std::vector<int> test_statuses; // the test runs' exit statuses in turn, then 0
    // Run after the unpacking tar made the archive's members, when real_tar
    // (each test starts with it) and tar's scripted status is 0.
    std::function<void(const std::vector<std::string> &)> unpack;
    bool real_tar = true;
    std::function<void()> on_test;      // called in each test run
    std::vector<std::string> order;     // "gunzip", or the mode word of each tar run, in turn
    std::vector<int> gunzip_statuses;   // gunzip's exit statuses in turn, then 0
    std::vector<std::string> gunzipped; // what each gunzip run read
};

TEST_F(Uncompress, FlaggedEntriesAreUnpackedInTableOrderClearingWhenAsked) {
    const std::string system = mount_dirs["/mnt/system"], modem = mount_dirs["/mnt/modem"];
    // What the mounts hold before: names with and without a leading dot,
    // a tree, and symbolic links to a file and a folder outside.
    write_host_file(system + "/.keep", "k");
    write_host_file(system + "/..twice", "t");
    write_host_file(system + "/old", "o");
    write_host_file(system + "/sub/.hidden", "h");
    write_host_file(system + "/sub/deep/x", "x");
    write_host_file(outside + "/target", "precious");
    write_host_file(outside + "/folder/inside", "inside");
    fs::create_symlink(outside + "/target", system + "/link");
    fs::create_directory_symlink(outside + "/folder", system + "/dirlink");
    write_host_file(modem + "/m1", "m");
    // The first run unpacks a file, which the clear before the third removes.
    std::vector<size_t> synced_before; // file systems synced when each unpacking starts
    unpack = [&](const std::vector<std::string> &argv) {
        synced_before.push_back(kd::syncfs_calls().size());
        if (runs.size() == 1)
            write_host_file(mount_dirs[argv[4]] + "/first.txt", "1");
    };

    const bytes p1 = payload(1500, 1), p2 = payload(700, 2), p3 = payload(3000, 3);
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, p1);
    b.add("cache", PTN_FLAG_CLEAR, payload(10, 4)); // not flagged: never looked up
    b.add("modem", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, p2);
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR | 0xF0, p3);
    store(b.build());

    // What "system" holds when each archive is tested: the clear comes after.
    std::vector<std::vector<std::string>> tested_over;
    on_test = [&] { tested_over.push_back(tree_of(system)); };

    EXPECT_EQ(upgrader_uncompress(), 0);

    EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + found("modem") +
                                  "clear all content in '/mnt/modem'\n" + found("system") +
                                  "clear all content in '/mnt/system'\n");
    // Each payload is tested, whole, before its clear and its unpacking.
    // gunzip once, its output tested, then unpacked.
    EXPECT_EQ(order, std::vector<std::string>(
                         {"gunzip", "tf", "xvf", "gunzip", "tf", "xvf", "gunzip", "tf", "xvf"}));
    EXPECT_EQ(gunzipped, std::vector<std::string>({text(p1), text(p2), text(p3)}));
    ASSERT_EQ(tests.size(), 3u);
    for (const tar_run &t : tests)
        EXPECT_EQ(t.argv, TAR_TEST);
    EXPECT_EQ(tests[0].archive, text(p1));
    EXPECT_EQ(tests[1].archive, text(p2));
    EXPECT_EQ(tests[2].archive, text(p3));
    ASSERT_EQ(tested_over.size(), 3u);
    EXPECT_EQ(std::count(tested_over[2].begin(), tested_over[2].end(), "first.txt"), 1);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].argv, tar_into("/mnt/system"));
    EXPECT_EQ(runs[1].argv, tar_into("/mnt/modem"));
    EXPECT_EQ(runs[2].argv, tar_into("/mnt/system"));
    // Each file system is synced once its unpacking has ended, before the
    // next entry.
    EXPECT_EQ(synced_before, std::vector<size_t>({0, 1, 2}));
    std::error_code ec;
    EXPECT_EQ(kd::syncfs_calls(), std::vector<std::string>({fs::canonical(system, ec).string(),
                                                            fs::canonical(modem, ec).string(),
                                                            fs::canonical(system, ec).string()}));
    // The archive holds each payload, whole and closed, when tar starts.
    EXPECT_EQ(runs[0].archive, text(p1));
    EXPECT_EQ(runs[1].archive, text(p2));
    EXPECT_EQ(runs[2].archive, text(p3));
    EXPECT_EQ(runs[0].tree,
              std::vector<std::string>({"..twice", ".keep", "dirlink", "link", "old", "sub/",
                                        "sub/.hidden", "sub/deep/", "sub/deep/x"}));
    EXPECT_TRUE(runs[1].tree.empty());
    // Only the names with a leading dot survive a clear; links are removed,
    // not followed.
    EXPECT_EQ(runs[2].tree, std::vector<std::string>({"..twice", ".keep"}));
    EXPECT_EQ(read_host_file(outside + "/target"), "precious");
    EXPECT_EQ(read_host_file(outside + "/folder/inside"), "inside");
    // The archive stays, holding the last payload, readable by its owner only.
    EXPECT_EQ(read_host_file(archive_path()), text(p3));
    struct stat st;
    ASSERT_EQ(lstat(archive_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(kd::system_calls().empty()) << "no shell";
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

// On a device with keys the floor is kept: an image below it is refused before anything is
// cleared. One that unpacks whole raises the stored floor to its security version (0 for an old
// block); a raise that fails is said, and the payload stays unpacked with the status 0. Without
// keys nothing is raised.
TEST_F(Uncompress, TheFloorIsKeptAndAWholeUnpackRaisesTheStoredOne) {
    test_key key;
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(700, 1));
    const bytes built = b.build();
    const std::string image(built.begin(), built.end());
    const std::string ok = "begin to check\nsignature ok, key " + key.id + "\nfirmware is ok\n";
    const std::string unpacked = found("system") + "clear all content in '/mnt/system'\n";
    const std::string below = "begin to check\nimage security version ";
    struct case_ {
        const char *what;
        bool keys;
        std::string stored;
        const char *floor; // the floor file's content, null for none
        int raise_status;
        int status;
        std::string log;
        std::vector<uint32_t> raises;
    } cases[] = {
        {"security version 6 over floor 5",
         true,
         signed_image_at(image, key, 6),
         "5\n",
         0,
         0,
         ok + unpacked,
         {6}},
        {"a reinstall at the floor",
         true,
         signed_image_at(image, key, 5),
         "5\n",
         0,
         0,
         ok + unpacked,
         {5}},
        {"below the floor",
         true,
         signed_image_at(image, key, 4),
         "5\n",
         0,
         -1,
         below + "4 is below the floor 5 (built-in 5, stored 0)\n",
         {}},
        {"an old block under floor 5",
         true,
         signed_image(image, key),
         "5\n",
         0,
         -1,
         below + "0 is below the floor 5 (built-in 5, stored 0)\n",
         {}},
        {"an old block without a floor file",
         true,
         signed_image(image, key),
         nullptr,
         0,
         0,
         ok + unpacked,
         {0}},
        {"the raise fails",
         true,
         signed_image_at(image, key, 6),
         "5\n",
         -1,
         0,
         ok + unpacked,
         {6}},
        {"no keys", false, signed_image_at(image, key, 4), "5\n", 0, 0, VERIFIED + unpacked, {}},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        SetUp();
        stored_floor_double::reset();
        stored_floor_double::answer_raise(c.raise_status);
        if (c.keys)
            install_key("release.pem", key);
        if (c.floor != nullptr)
            put_policy_file("floor", c.floor);
        write_host_file(mount_dirs["/mnt/system"] + "/old", "o");
        store(bytes(c.stored.begin(), c.stored.end()));

        EXPECT_EQ(upgrader_uncompress(), c.status);

        EXPECT_EQ(kd::log_text(), c.log);
        EXPECT_EQ(stored_floor_double::raises(), c.raises);
        EXPECT_EQ(runs.size(), c.status == 0 ? 1u : 0u);
        EXPECT_EQ(fs::exists(mount_dirs["/mnt/system"] + "/old"), c.status != 0);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
    stored_floor_double::reset();
}

TEST_F(Uncompress, TablesThatUnpackNothing) {
    struct case_ {
        const char *name;
        std::function<void(image_builder &)> fill;
    };
    const case_ cases[] = {
        {"no entries", [](image_builder &) {}},
        {"unflagged entries only",
         [](image_builder &b) {
             b.add("system", 0, payload(100, 1));
             b.add("system", PTN_FLAG_CLEAR, payload(100, 2));
             b.add("nosuch", 0xFFFFFFFE, payload(100, 3));
         }},
        {"the page filled with entries, its last byte the end",
         [](image_builder &b) {
             // (512 - 12) / 28: 17 entries, the terminating byte at 488
             for (int i = 0; i < 17; ++i)
                 b.entry("e" + std::to_string(i), 0, 0, 10);
         }},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        runs.clear();
        write_host_file(mount_dirs["/mnt/system"] + "/kept", "k");
        image_builder b;
        c.fill(b);
        kd::erase_raw(FIRMWARE, 0);
        store(b.build());
        fs::remove(kd::provide_dir("/2ndfile/") + "/uplog");

        EXPECT_EQ(upgrader_uncompress(), 0);

        EXPECT_EQ(kd::log_text(), VERIFIED);
        EXPECT_TRUE(runs.empty());
        EXPECT_FALSE(fs::exists(archive_path()));
        EXPECT_EQ(tree_of(mount_dirs["/mnt/system"]), std::vector<std::string>{"kept"});
    }
}

const uint32_t READABLE = BLOCKS * BLOCK;

TEST_F(Uncompress, PayloadsAtTheEdgesOfTheCheckedBytes) {
    struct case_ {
        const char *name;
        int32_t offset, length;
        size_t from, count; // the image bytes gunzip is given
    };
    // Offsets count from the header's first byte; the table is checked too.
    const case_ cases[] = {
        {"offset inside the table", 13, 30, 13, 30},
        {"length 0", 100, 0, 0, 0},
        {"the last checked byte", static_cast<int32_t>(PAGE - 1), 1, PAGE - 1, 1},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        gunzipped.clear();
        image_builder b;
        b.entry("system", PTN_FLAG_COMPRESSED, c.offset, c.length);
        const bytes image = b.build();
        kd::erase_raw(FIRMWARE, 0);
        store(image);
        // Image bytes are no tar archive: only an empty payload has no
        // member to refuse.
        EXPECT_EQ(upgrader_uncompress(), c.count == 0 ? 0 : -1);
        ASSERT_EQ(gunzipped.size(), 1u);
        EXPECT_EQ(gunzipped[0], std::string(image.begin() + static_cast<long>(c.from),
                                            image.begin() + static_cast<long>(c.from + c.count)));
    }
}

// The checksum and a signature vouch for image offsets 12 up to 12 + len: an
// entry flagged compressed that reaches outside them, or whose payload does,
// is refused before any entry is looked at, whatever lies there.
TEST_F(Uncompress, EntriesOutsideTheCheckedBytesAreRefusedBeforeAnything) {
    struct case_ {
        const char *name;
        int32_t offset, length;
        uint32_t len; // 0: the builder's, every byte of the image
        std::string log;
    };
    const bytes first = payload(50, 1); // sound, unpacked were it not for the other
    const uint32_t whole = static_cast<uint32_t>(PAGE + 3 + first.size() - IMAGE_HEADER_SIZE);
    auto refusal = [](uint32_t len, uint32_t at, int32_t offset, int32_t length) {
        return "entry 'system' lies outside the checked bytes 12 to " +
               std::to_string(IMAGE_HEADER_SIZE + len) + ": entry at " + std::to_string(at) +
               ", payload at " + std::to_string(offset) + ", " + std::to_string(length) +
               " bytes\n";
    };
    const uint32_t second = IMAGE_HEADER_SIZE + PTN_ENTRY_SIZE; // the second entry's offset
    const case_ cases[] = {
        {"offset 0, in the header", 0, 40, 0, refusal(whole, second, 0, 40)},
        {"offset 11", 11, 40, 0, refusal(whole, second, 11, 40)},
        {"negative offset", -100, 12, 0, refusal(whole, second, -100, 12)},
        {"negative length", 100, -5, 0, refusal(whole, second, 100, -5)},
        {"one byte past len", static_cast<int32_t>(PAGE), static_cast<int32_t>(whole + 13 - PAGE),
         0, refusal(whole, second, PAGE, static_cast<int32_t>(whole + 13 - PAGE))},
        {"past the readable end", static_cast<int32_t>(PAGE), static_cast<int32_t>(READABLE), 0,
         refusal(whole, second, PAGE, static_cast<int32_t>(READABLE))},
        {"offset past the readable end", static_cast<int32_t>(READABLE + 100), 10, 0,
         refusal(whole, second, READABLE + 100, 10)},
        // A len that ends inside the table: the entry itself is not vouched for.
        {"the entry behind len", 20, 10, second + 27 - IMAGE_HEADER_SIZE,
         refusal(second + 27 - IMAGE_HEADER_SIZE, second, 20, 10)},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        runs.clear();
        gunzipped.clear();
        write_host_file(mount_dirs["/mnt/modem"] + "/kept", "k");
        image_builder b;
        // Only flagged entries are looked at.
        b.add("modem", c.len == 0 ? PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR : 0, first);
        b.entry("system", PTN_FLAG_COMPRESSED, c.offset, c.length);
        bytes image = b.build();
        if (c.len != 0) {
            image_header h = decode_image_header(image.data());
            h.len = c.len;
            h.crc = crc32(0, image.data() + IMAGE_HEADER_SIZE, c.len);
            encode_image_header(h, image.data());
        }
        kd::erase_raw(FIRMWARE, 0);
        store(image);
        fs::remove(kd::provide_dir("/2ndfile/") + "/uplog");

        EXPECT_EQ(upgrader_uncompress(), -1);

        EXPECT_EQ(kd::log_text(), VERIFIED + c.log);
        EXPECT_TRUE(gunzipped.empty());
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(tree_of(mount_dirs["/mnt/modem"]), std::vector<std::string>{"kept"});
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// The failures of the walk: the log behind the verification, the tar runs
// that happened and the archive afterwards.
struct failure_case {
    const char *name;
    std::function<void(image_builder &, std::vector<int> &statuses)> arrange;
    std::string log;
    size_t runs;
};

class UncompressFailure : public Uncompress, public ::testing::WithParamInterface<failure_case> {};

TEST_P(UncompressFailure, StopsAtTheFailingEntry) {
    const failure_case &c = GetParam();
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, payload(50, 1)); // always unpacked first
    c.arrange(b, statuses);
    b.add("modem", PTN_FLAG_COMPRESSED, payload(50, 2)); // never reached
    store(b.build());

    EXPECT_EQ(upgrader_uncompress(), -1);

    EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + c.log);
    EXPECT_EQ(runs.size(), c.runs);
    for (const tar_run &r : runs)
        EXPECT_NE(r.argv, tar_into("/mnt/modem"));
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UncompressFailure,
    ::testing::Values(
        failure_case{"NoSuchPartition",
                     [](image_builder &b, std::vector<int> &) {
                         b.add("nosuch", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(5, 3));
                     },
                     found("nosuch") + "can not find partition 'nosuch'\n", 1},
        // "data" exists but /dev/mtdblock5 is not mounted.
        failure_case{"PartitionNotMounted",
                     [](image_builder &b, std::vector<int> &) {
                         b.add("data", PTN_FLAG_COMPRESSED, payload(5, 3));
                     },
                     found("data") + "can not find dev '/dev/mtdblock5'\n", 1},
        // A name of 16 characters is read as those 16, never past its field.
        failure_case{"NameFillingItsField",
                     [](image_builder &b, std::vector<int> &) {
                         b.add("abcdefghijklmnop", PTN_FLAG_COMPRESSED, payload(5, 3));
                     },
                     found("abcdefghijklmnop") + "can not find partition 'abcdefghijklmnop'\n", 1},
        // A table name forges no line ("system" is in the table ahead).
        failure_case{"NameWithALineEnd",
                     [](image_builder &b, std::vector<int> &) {
                         b.add("s\nfirmware\tok\x7f", PTN_FLAG_COMPRESSED, payload(5, 3));
                     },
                     "found a compress image for ptn 's\\nfirmware\\tok\\x7f'\n"
                     "can not find partition 's\\nfirmware\\tok\\x7f'\n",
                     1},
        failure_case{"TarFails",
                     [](image_builder &b, std::vector<int> &statuses) {
                         statuses = {0, 2};
                         b.add("system", PTN_FLAG_COMPRESSED, payload(5, 3));
                     },
                     found("system") + "uncompress error\n", 2},
        // The files are not known to be on flash: the entry is not done.
        failure_case{"SyncFails", [](image_builder &, std::vector<int> &) { kd::fail_syncfs(EIO); },
                     "can not sync '/mnt/system' (Input/output error)\n", 1},
        failure_case{"TarFailsOnAnEmptyArchive",
                     [](image_builder &b, std::vector<int> &statuses) {
                         statuses = {0, 1};
                         b.entry("system", PTN_FLAG_COMPRESSED, 100, 0);
                     },
                     found("system") + "uncompress error\n", 2}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(Uncompress, TableWithoutEndInThePageStopsTheWalkThere) {
    // 17 entries reach byte 488 of the 512-byte page; the 24 bytes behind
    // them cannot hold another entry, and their first is not 0.
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, payload(50, 1));
    for (int i = 0; i < 16; ++i)
        b.entry("e" + std::to_string(i), 0, 0, 10);
    b.terminated = false;
    store(b.build());
    EXPECT_EQ(upgrader_uncompress(), -1);
    EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + "can not find end of partition table\n");
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Uncompress, CopyCutShortLeavesThePartialPayload) {
    // The flash fails from block 1 on after the verification, as the first
    // entry unpacks (the reader passes over blocks it cannot read, up to the
    // end): every chunk of the second entry's payload before block 1 reaches
    // the archive.
    image_builder b;
    b.add("modem", PTN_FLAG_COMPRESSED, payload(50, 1));
    const int32_t offset = b.add("system", PTN_FLAG_COMPRESSED, pattern(BLOCK, 7));
    const bytes image = b.build();
    store(image);
    unpack = [](const std::vector<std::string> &) {
        for (uint32_t block = 1; block < BLOCKS; ++block)
            kd::fault_read(FIRMWARE, block);
    };
    EXPECT_EQ(upgrader_uncompress(), -1);
    EXPECT_EQ(kd::log_text(),
              VERIFIED + found("modem") + found("system") + "read mtd len 512 but return -1\n");
    const uint32_t copied = (BLOCK - static_cast<uint32_t>(offset)) / PAGE * PAGE;
    EXPECT_EQ(read_host_file(archive_path()),
              std::string(image.begin() + offset, image.begin() + offset + copied));
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Uncompress, ArchiveWriteCutShortIsReportedWithItsErrno) {
    // A file size limit of 1024 bytes: the third chunk of 512 bytes fails.
    image_builder b;
    const bytes packed = payload(2000, 5);
    b.add("system", PTN_FLAG_COMPRESSED, packed);
    store(b.build());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 1024;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = upgrader_uncompress();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + "write tmp file failed errno " +
                                  std::to_string(EFBIG) + "\n");
    EXPECT_EQ(read_host_file(archive_path()), text(bytes(packed.begin(), packed.begin() + 1024)));
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

// An archive that fails its test, or a tar that cannot start for it, ends
// the command before the clear: the partition stays as it was.
TEST_F(Uncompress, ArchiveThatFailsItsTestLeavesThePartitionAsItWas) {
    struct case_ {
        const char *name;
        std::function<void(std::vector<int> &)> arrange;
    };
    const case_ cases[] = {
        {"tar's test fails",
         [](std::vector<int> &queue) {
             queue = {0, 2};
         }},
        {"tar cannot start", [](std::vector<int> &) { kd::fail_spawn(ENOENT); }},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        const std::string system = mount_dirs["/mnt/system"], modem = mount_dirs["/mnt/modem"];
        write_host_file(system + "/old", "o");
        write_host_file(system + "/sub/x", "x");
        write_host_file(modem + "/m", "m");
        const bytes p1 = payload(50, 1), p2 = payload(70, 2);
        image_builder b;
        b.add("modem", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, p1);
        b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, p2);
        store(b.build());
        c.arrange(test_statuses);
        const bool first_passes = !test_statuses.empty();

        EXPECT_EQ(upgrader_uncompress(), -1);

        if (first_passes) {
            // modem passed its test and was cleared and unpacked; system failed.
            EXPECT_EQ(kd::log_text(), VERIFIED + found("modem") +
                                          "clear all content in '/mnt/modem'\n" + found("system") +
                                          "uncompress error\n");
            ASSERT_EQ(tests.size(), 2u);
            EXPECT_EQ(tests[1].argv, TAR_TEST);
            EXPECT_EQ(tests[1].archive, text(p2));
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].argv, tar_into("/mnt/modem"));
            EXPECT_EQ(tree_of(modem), std::vector<std::string>{"f1"});
        } else {
            EXPECT_EQ(kd::log_text(), VERIFIED + found("modem") + "uncompress error\n");
            ASSERT_EQ(kd::spawn_calls().size(), 1u);
            EXPECT_EQ(kd::spawn_calls()[0].at(0), "gunzip");
            EXPECT_TRUE(runs.empty());
            EXPECT_EQ(tree_of(modem), std::vector<std::string>{"m"});
        }
        EXPECT_EQ(tree_of(system), std::vector<std::string>({"old", "sub/", "sub/x"}));
        EXPECT_EQ(read_host_file(archive_path()), first_passes ? text(p2) : text(p1));
    }
}

// Payloads refused before the clear: one tar could not unpack as it is, or
// one that would go through a link tar did not make. The partition and what
// lies outside it stay as they were; nothing is unpacked or synced.
TEST_F(Uncompress, PayloadThatTarCannotUnpackOrThatMeetsALinkIsRefusedBeforeTheClear) {
    const std::string long_folder(120, 'l');
    struct case_ {
        const char *name;
        std::vector<tar_member> members;
        std::function<void(const std::string &system, const std::string &away)> arrange;
        std::string line; // logged behind "found a compress image"
        uint32_t flags = PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR;
    };
    const auto nothing = [](const std::string &, const std::string &) {};
    const std::string conflict = "payload conflict at '/mnt/system/";
    const std::string link = "link in the way at '/mnt/system/";
    const std::string hard = "hard link to no earlier file of the payload at '/mnt/system/";
    const case_ cases[] = {
        {"a file, then a member below it", {{"x"}, {"x/y"}}, nothing, conflict + "x'\n"},
        {"a member, then a file at its folder", {{"x/y"}, {"x"}}, nothing, conflict + "x'\n"},
        {"a folder, then a file of its name", {{"x/", '5'}, {"x"}}, nothing, conflict + "x'\n"},
        {"a file, then a folder of its name", {{"x"}, {"x", '5'}}, nothing, conflict + "x'\n"},
        {"a link of the payload, then a member below it",
         {{"l", '2', "", "/elsewhere"}, {"l/z"}},
         nothing,
         conflict + "l'\n"},
        {"long names (GNU headers)",
         {{long_folder + "/f"}, {long_folder + "/f/g"}},
         nothing,
         conflict + long_folder + "/f'\n"},
        {"a folder kept by the clear where a file goes",
         {{".keep"}},
         [](const std::string &system, const std::string &) {
             write_host_file(system + "/.keep/inside", "i");
         },
         conflict + ".keep'\n"},
        {"a file kept by the clear where a folder goes",
         {{".k/x"}},
         [](const std::string &system, const std::string &) {
             write_host_file(system + "/.k", "k");
         },
         conflict + ".k'\n"},
        {"a folder where a file goes, no clear",
         {{"d"}},
         [](const std::string &system, const std::string &) {
             write_host_file(system + "/d/inside", "i");
         },
         conflict + "d'\n",
         PTN_FLAG_COMPRESSED},
        {"a link on the way, in a folder kept by the clear",
         {{".cache/new/f"}},
         [](const std::string &system, const std::string &away) {
             fs::create_directories(system + "/.cache");
             fs::create_directory_symlink(away + "/target", system + "/.cache/new");
         },
         link + ".cache/new'\n"},
        {"a link at a folder the payload makes",
         {{".cache/d/", '5'}},
         [](const std::string &system, const std::string &away) {
             fs::create_directories(system + "/.cache");
             fs::create_directory_symlink(away + "/target", system + "/.cache/d");
         },
         link + ".cache/d'\n"},
        {"a link on the way, no clear",
         {{"pub/newdir/f"}},
         [](const std::string &system, const std::string &away) {
             fs::create_directories(system + "/pub");
             fs::create_directory_symlink(away + "/target", system + "/pub/newdir");
         },
         link + "pub/newdir'\n",
         PTN_FLAG_COMPRESSED},
        // tar links to whatever the target names, relative to the folder.
        {"a hard link to a file the clear removes",
         {{"bin/app"}, {"bin/x", '1', "", "old"}},
         nothing,
         hard + "bin/x'\n"},
        {"a hard link up and out", {{"x", '1', "", "../../etc/passwd"}}, nothing, hard + "x'\n"},
        {"a hard link to an absolute path",
         {{"etc/passwd"}, {"x", '1', "", "/etc/passwd"}},
         nothing,
         hard + "x'\n"},
        {"a hard link into another partition",
         {{"x", '1', "", "/mnt/modem/readme"}},
         nothing,
         hard + "x'\n"},
        {"a hard link to a file in a dot folder the clear keeps",
         {{"bin/app"}, {"bin/x", '1', "", ".user/secret"}},
         [](const std::string &system, const std::string &) {
             write_host_file(system + "/.user/secret", "s");
         },
         hard + "bin/x'\n"},
        {"a hard link to a file a later member makes",
         {{"x", '1', "", "a"}, {"a"}},
         nothing,
         hard + "x'\n"},
        {"a hard link to a folder of the payload",
         {{"d/", '5'}, {"x", '1', "", "d"}},
         nothing,
         hard + "x'\n"},
        {"a hard link to a symbolic link of the payload",
         {{"l", '2', "", "/etc/passwd"}, {"x", '1', "", "l"}},
         nothing,
         hard + "x'\n"},
        {"a hard link to itself", {{"x", '1', "", "x"}}, nothing, hard + "x'\n"},
        {"a hard link target in a pax header, over the header's own",
         {{"bin/app"},
          {"././@PaxHeader", 'x', "24 linkpath=/etc/passwd\n", ""},
          {"x", '1', "", "bin/app"}},
         nothing,
         hard + "x'\n"},
        {"a long hard link target (GNU header) to no member",
         {{long_folder + "/f"}, {"x", '1', "", long_folder + "/g"}},
         nothing,
         hard + "x'\n"},
        {"names that would forge or hide log lines, escaped",
         {{"x\nflash firmware success\n\x1b[1A"}, {"x\nflash firmware success\n\x1b[1A/y"}},
         nothing,
         conflict + "x\\nflash firmware success\\n\\x1b[1A'\n"},
        {"a \"..\" in a name", {{"a/../b"}}, nothing, "can not read payload members\n"},
        {"a member type tar does not make as named",
         {{"s", 'S'}},
         nothing,
         "can not read payload members\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        const std::string system = mount_dirs["/mnt/system"];
        write_host_file(system + "/old", "o");
        write_host_file(outside + "/target/precious", "p");
        c.arrange(system, outside);
        const std::vector<std::string> before = tree_of(system), outside_before = tree_of(outside);
        image_builder b;
        b.add("system", c.flags, tar_of(c.members));
        store(b.build());

        EXPECT_EQ(upgrader_uncompress(), -1);

        EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + c.line);
        EXPECT_EQ(tests.size(), 1u);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(tree_of(system), before);
        EXPECT_EQ(tree_of(outside), outside_before);
        EXPECT_TRUE(kd::syncfs_calls().empty());
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// A header that is not what tar reads, a gunzip that fails, no room for the
// uncompressed payload: refused before the clear as well.
TEST_F(Uncompress, PayloadThatCannotBeReadWholeIsRefusedBeforeTheClear) {
    struct case_ {
        const char *name;
        std::function<void(bytes &tar)> arrange;
        std::string line;
        size_t tests;
    };
    const case_ cases[] = {
        {"a header's checksum broken", [](bytes &tar) { tar[3] ^= 1; },
         "can not read payload members\n", 1},
        {"a header cut short", [](bytes &tar) { tar.resize(1024 + 100); },
         "can not read payload members\n", 1},
        // tar's list mode seeks over the data and would not see it.
        {"a member's data cut short", [](bytes &tar) { tar.resize(1536 + 300); },
         "can not read payload members\n", 1},
        {"gunzip fails", [this](bytes &) { gunzip_statuses = {1}; }, "uncompress error\n", 0},
        {"no file for the uncompressed payload", [](bytes &) { kd::fail_open("/tmp", ENOSPC); },
         "can not open tmp file\n", 0},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        const std::string system = mount_dirs["/mnt/system"];
        write_host_file(system + "/old", "o");
        // Two members: the first header is whole, the cut falls in the second.
        bytes tar = tar_of({{"a", '0', "a"}, {"b", '0', std::string(600, 'b')}});
        c.arrange(tar);
        image_builder b;
        b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, tar);
        store(b.build());

        EXPECT_EQ(upgrader_uncompress(), -1);

        EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + c.line);
        EXPECT_EQ(tests.size(), c.tests);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(tree_of(system), std::vector<std::string>{"old"});
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// What tar itself deals with passes: a link the clear removes, a link where
// a file goes (tar replaces it), a file given twice, names with "./".
TEST_F(Uncompress, PayloadThatTarUnpacksAsItIsPasses) {
    struct case_ {
        const char *name;
        std::vector<tar_member> members;
        std::function<void(const std::string &system, const std::string &away)> arrange;
        uint32_t flags;
    };
    const case_ cases[] = {
        {"a link on the way that the clear removes",
         {{"pub/f"}},
         [](const std::string &system, const std::string &away) {
             fs::create_directory_symlink(away + "/target", system + "/pub");
         },
         PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR},
        {"a link where a file goes",
         {{"pub/f"}},
         [](const std::string &system, const std::string &away) {
             fs::create_directories(system + "/pub");
             fs::create_symlink(away + "/target/precious", system + "/pub/f");
         },
         PTN_FLAG_COMPRESSED},
        {"a file given twice, then a link of that name",
         {{"f"}, {"f"}, {"f", '2', "", "elsewhere"}},
         [](const std::string &, const std::string &) {},
         PTN_FLAG_COMPRESSED},
        {"hard links to earlier files, named as tar names them",
         {{"./bin/app"}, {"bin/a", '1', "", "./bin//app"}, {"bin/b", '1', "", "bin/a"}},
         [](const std::string &, const std::string &) {},
         PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR},
        {"a long hard link target (GNU header) to an earlier file",
         {{std::string(120, 'l') + "/f"}, {"x", '1', "", std::string(120, 'l') + "/f"}},
         [](const std::string &, const std::string &) {},
         PTN_FLAG_COMPRESSED},
        {"names with \"./\", \"//\" and a leading \"/\"",
         {{"./", '5'}, {"./bin/", '5'}, {"./bin//app"}, {"/etc/conf"}, {"etc/", '5'}},
         [](const std::string &system, const std::string &) {
             write_host_file(system + "/etc/old", "o");
         },
         PTN_FLAG_COMPRESSED},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        write_host_file(outside + "/target/precious", "p");
        c.arrange(mount_dirs["/mnt/system"], outside);
        image_builder b;
        b.add("system", c.flags, tar_of(c.members));
        store(b.build());

        EXPECT_EQ(upgrader_uncompress(), 0);

        EXPECT_EQ(runs.size(), 1u);
        EXPECT_EQ(kd::syncfs_calls().size(), 1u);
        EXPECT_EQ(tree_of(outside), std::vector<std::string>({"target/", "target/precious"}));
    }
}

// What another user did in the partition while tar ran, in a folder they
// may write to: a run that ends 0 has every member in place, reached
// without following a link. Anything else fails the entry with its line.
TEST_F(Uncompress, MemberNotInPlaceAfterTheUnpackFailsTheEntry) {
    struct case_ {
        const char *name;
        std::function<void(const std::string &system, const std::string &away)> meddle;
        std::string line; // logged behind "found a compress image"
    };
    const std::string missing = "payload member missing at '/mnt/system/";
    const case_ cases[] = {
        {"a link put at a folder",
         [](const std::string &system, const std::string &away) {
             fs::rename(system + "/pub/late", away + "/late");
             fs::create_directory_symlink(away + "/late", system + "/pub/late");
         },
         "link in the way at '/mnt/system/pub/late' after unpack\n"},
        {"the link swapped back for an empty folder",
         [](const std::string &system, const std::string &) {
             fs::remove_all(system + "/pub/late");
             fs::create_directory(system + "/pub/late");
         },
         missing + "pub/late/owned' after unpack\n"},
        {"a file moved away",
         [](const std::string &system, const std::string &) {
             fs::rename(system + "/pub/late/owned", system + "/pub/moved");
         },
         missing + "pub/late/owned' after unpack\n"},
        {"a folder where a file goes",
         [](const std::string &system, const std::string &) {
             fs::remove(system + "/pub/late/owned");
             fs::create_directory(system + "/pub/late/owned");
         },
         missing + "pub/late/owned' after unpack\n"},
        {"a file where a folder goes",
         [](const std::string &system, const std::string &) {
             fs::remove_all(system + "/pub/late");
             write_host_file(system + "/pub/late", "f");
         },
         missing + "pub/late' after unpack\n"},
        {"a folder the archive makes on the way gone",
         [](const std::string &system, const std::string &) { fs::remove_all(system + "/pub"); },
         missing + "pub' after unpack\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        const std::string system = mount_dirs["/mnt/system"];
        unpack = [&](const std::vector<std::string> &) { c.meddle(system, outside); };
        image_builder b;
        b.add("system", PTN_FLAG_COMPRESSED,
              tar_of({{"pub/", '5'}, {"pub/a"}, {"pub/late/", '5'}, {"pub/late/owned", '0', "o"}}));
        b.add("modem", PTN_FLAG_COMPRESSED, payload(50, 2));
        store(b.build());

        EXPECT_EQ(upgrader_uncompress(), -1);

        EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + c.line);
        EXPECT_EQ(runs.size(), 1u);
        EXPECT_TRUE(kd::syncfs_calls().empty());
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// tar sees the partition through its mount in a mount namespace of the
// upgrader's, remounted so that no link is followed on it; the mount table
// of everyone else is not touched. A kernel without that mount gets tar on
// the folder as it is. Either way tar runs where every other mount is
// read-only.
TEST_F(Uncompress, TarSeesThePartitionThroughAMountThatFollowsNoLink) {
    struct case_ {
        const char *name;
        std::function<void()> kernel;
        size_t mounts;
        bool sealed;
    };
    const case_ cases[] = {
        {"nosymfollow", [] {}, 2, true},
        {"a kernel that takes the flag and ignores it", [] { kd::kernel_without_nosymfollow(); }, 2,
         false},
        {"the remount refused", [] { kd::fault_mount(2, EINVAL); }, 2, false},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        c.kernel();
        const std::string system = mount_dirs["/mnt/system"];
        bool sealed_during = false;
        unpack = [&](const std::vector<std::string> &) {
            const std::vector<int> &kept = kd::child_kept();
            struct statvfs fs {};
            sealed_during =
                kept.size() == 2 && fstatvfs(kept[1], &fs) == 0 && (fs.f_flag & 0x2000) != 0;
            // The rest of the machine read-only for tar, that folder aside.
            EXPECT_EQ(kd::child_writable(), "/mnt/system");
            EXPECT_EQ(kd::child_writable_fd(), kept.size() == 2 ? kept[1] : -2);
        };
        image_builder b;
        b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, tar_of({{"d/", '5'}, {"d/f"}}));
        store(b.build());

        EXPECT_EQ(upgrader_uncompress(), 0);

        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].argv, tar_into("/mnt/system"));
        EXPECT_EQ(sealed_during, c.sealed);
        EXPECT_EQ(tree_of(system), std::vector<std::string>({"d/", "d/f"}));
        EXPECT_EQ(kd::unshare_calls(), std::vector<int>{CLONE_NEWNS});
        const std::vector<kd::mount_call> &m = kd::mount_calls();
        ASSERT_EQ(m.size(), c.mounts);
        if (c.mounts == 2) {
            EXPECT_EQ(m[0].target, "/");
            EXPECT_EQ(m[0].flags, static_cast<unsigned long>(MS_REC | MS_PRIVATE));
            EXPECT_EQ(m[1].target, "/mnt/system");
            EXPECT_EQ(m[1].flags & ~static_cast<unsigned long>(MS_NOSUID | MS_NODEV | MS_NOEXEC),
                      static_cast<unsigned long>(MS_BIND | MS_REMOUNT | MS_NOSYMFOLLOW));
        }
        EXPECT_EQ(kd::log_text(),
                  VERIFIED + found("system") + "clear all content in '/mnt/system'\n");
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// Where no mount namespace can be made (the upgrader without the right to),
// tar could not be run in one: the entry fails before its clear.
TEST_F(Uncompress, WithoutAMountNamespaceNothingIsClearedOrUnpacked) {
    kd::fail_unshare(EPERM);
    const std::string system = mount_dirs["/mnt/system"];
    write_host_file(system + "/old", "o");
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(50, 1));
    store(b.build());

    EXPECT_EQ(upgrader_uncompress(), -1);

    EXPECT_EQ(kd::log_text(), VERIFIED + found("system") +
                                  "can not make a mount namespace for tar (" + strerror(EPERM) +
                                  ")\n");
    EXPECT_EQ(tests.size(), 1u);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(tree_of(system), std::vector<std::string>{"old"});
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(Uncompress, AMountTableThatCannotBeReadWholeFailsTheCommand) {
    // A mount point whose copy cannot be allocated (the line of
    // /dev/mtdblock3 is the second of /proc/mounts, its mount point the
    // sixth copy, behind the text itself): the volume is not passed over,
    // the command fails before anything is unpacked.
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(50, 1));
    b.add("modem", PTN_FLAG_COMPRESSED, payload(50, 2));
    store(b.build());
    ASSERT_EQ(scan_mounted_volumes(), 0); // the table's slots exist from now on
    kd::fail_alloc(7);
    EXPECT_EQ(upgrader_uncompress(), -1);
    EXPECT_EQ(kd::log_text(), "scan mounts failed\n");
    EXPECT_TRUE(runs.empty());
}

TEST_F(Uncompress, FailuresBeforeTheWalk) {
    struct case_ {
        const char *name;
        std::function<void(bytes &image)> arrange;
        std::string log;
    };
    const case_ cases[] = {
        {"no /proc/mounts", [](bytes &) { kd::remove_file("/proc/mounts"); },
         "scan mounts failed\n"},
        {"checksum differs", [](bytes &image) { image[IMAGE_HEADER_SIZE + 1] ^= 1; },
         "begin to check\ncrctmp %X not match crc %X\n"},
        {"no firmware partition",
         [](bytes &) {
             kd::set_file("/proc/mtd",
                          "dev:    size   erasesize  name\nmtd3: 00010000 00004000 \"system\"\n");
         },
         "can not find partition 'firmware'\n"},
        // The verification reads block 0 between two ECCGETSTATS; the table's
        // reader finds none that works.
        {"header unreadable the second time", [](bytes &) { kd::fault_eccgetstats(FIRMWARE, 2); },
         VERIFIED + std::string("read mask from mtd failed len -1\n")},
        // Block 0 cannot be read the first time, so the verification checks
        // the image in block 1; the table's reader then finds block 0's mask.
        {"mask differs the second time",
         [](bytes &image) {
             bytes first(BLOCK, 0x11);
             encode_image_header({0xDEADBEEF, 0, 0}, first.data());
             image.insert(image.begin(), first.begin(), first.end());
             kd::fault_read(FIRMWARE, 0, 1);
         },
         VERIFIED + std::string("mask not match deadbeef\n")},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        image_builder b;
        b.add("system", PTN_FLAG_COMPRESSED, payload(50, 1));
        bytes image = b.build();
        c.arrange(image);
        store(image);
        stderr_of([&] { EXPECT_EQ(upgrader_uncompress(), -1); });
        std::string log = c.log;
        if (log.find("%X") != std::string::npos) {
            const image_header h = decode_image_header(image.data());
            char line[80];
            snprintf(line, sizeof line, "crctmp %X not match crc %X\n",
                     crc32(0, image.data() + IMAGE_HEADER_SIZE, h.len), h.crc);
            log = std::string("begin to check\n") + line;
        }
        EXPECT_EQ(kd::log_text(), log);
        EXPECT_TRUE(runs.empty());
        EXPECT_FALSE(fs::exists(archive_path()));
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(Uncompress, EveryAllocationFailureEndsCleanly) {
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, payload(50, 1));
    const bytes image = b.build();
    store(image);
    ASSERT_EQ(upgrader_uncompress(), 0); // the process-wide tables exist now
    const uint32_t before = kd::alloc_calls();
    runs.clear();
    ASSERT_EQ(upgrader_uncompress(), 0);
    const uint32_t allocations = kd::alloc_calls() - before;

    std::multiset<std::string> seen;
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        kd::reset();
        SetUp();
        store(image);
        kd::fail_alloc(static_cast<int>(nth));
        const int result = upgrader_uncompress();
        kd::fail_alloc(0);
        const std::string log = kd::log_text();
        seen.insert(log);
        EXPECT_EQ(kd::open_descriptors(), 0u);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(runs.empty());
    }
    EXPECT_EQ(seen.count("can not malloc space\n"), 2u) << "data and table buffer";
    EXPECT_GE(seen.count("scan mounts failed\n"), 2u) << "the text and its copies";
    EXPECT_GE(seen.count(VERIFIED + std::string("can not open 'firmware' partition for read\n")),
              1u);
    EXPECT_GE(
        seen.count(VERIFIED + found("system") + "can not open 'firmware' partition for read\n"),
        1u);
}

// A member named by a pax header's path record: a copy of the name that
// cannot be had fails the reading, since the member is not the one its own
// header names (which the check before the clear would otherwise go by).
TEST_F(Uncompress, PaxNameThatCannotBeCopiedFailsTheCommand) {
    const std::string record = " path=pax/named\n";
    std::string pax = std::to_string(record.size() + 2) + record;
    ASSERT_EQ(pax.size(), record.size() + 2);
    bytes tar = tar_header("PaxHeaders/f", 'x', pax.size(), "");
    append_padded(tar, pax);
    const bytes member = tar_of({{"header-name"}});
    tar.insert(tar.end(), member.begin(), member.end());
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, tar);
    const bytes image = b.build();
    store(image);
    ASSERT_EQ(upgrader_uncompress(), 0);
    const uint32_t before = kd::alloc_calls();
    runs.clear();
    ASSERT_EQ(upgrader_uncompress(), 0);
    const uint32_t allocations = kd::alloc_calls() - before;

    size_t refused_members = 0;
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        kd::reset();
        SetUp();
        store(image);
        kd::fail_alloc(static_cast<int>(nth));
        EXPECT_EQ(upgrader_uncompress(), -1);
        kd::fail_alloc(0);
        EXPECT_TRUE(runs.empty());
        refused_members += kd::log_text() == VERIFIED + found("system") + "can not malloc space\n";
    }
    // The list's buffers and the pax name's copies.
    EXPECT_GE(refused_members, 4u);
}

// ---- the safe forms -----------------------------------------------------------

TEST_F(Uncompress, MountPointWithShellCharactersIsOneArgument) {
    const std::string point = "/mnt/s;touch${IFS}owned;$(reboot)`id`&|<>*?'\"\\";
    const std::string dir = mount(3, point);
    write_host_file(dir + "/gone", "g");
    write_host_file(dir + "/.stays", "s");
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(50, 1));
    store(b.build());
    // The first line of /dev/mtdblock3 is /mnt/system: mount it elsewhere.
    kd::set_file("/proc/mounts", "/dev/mtdblock3 " + point + " jffs2 rw 0 0\n");

    EXPECT_EQ(upgrader_uncompress(), 0);

    // The log line quotes it with its quote and backslash escaped.
    EXPECT_EQ(kd::log_text(),
              VERIFIED + found("system") +
                  "clear all content in '/mnt/s;touch${IFS}owned;$(reboot)`id`&|<>*?"
                  "\\'\"\\\\'\n");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, tar_into(point));
    EXPECT_EQ(runs[0].tree, std::vector<std::string>{".stays"});
    EXPECT_TRUE(kd::system_calls().empty());
}

// ---- the mount point and the clear -------------------------------------------

// The host descriptors open in this process.
size_t host_descriptors() {
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST_F(Uncompress, MountPointThatIsNotThePartitionsOwnFileSystemIsRefused) {
    const dev_t TMPFS = makedev(0, 42);
    struct case_ {
        const char *name;
        std::function<void()> arrange;
    };
    const case_ cases[] = {
        {"a decoy with the device's name ahead of the real mount",
         [&] {
             const std::string decoy = mount(3, "/mnt/decoy");
             kd::add_file_system(decoy, TMPFS);
             kd::set_file("/proc/mounts", "/dev/mtdblock3 /mnt/decoy tmpfs rw 0 0\n" + mounts_text);
         }},
        {"another file system mounted over the mount point",
         [&] { kd::add_file_system(mount_dirs["/mnt/system"], TMPFS); }},
        {"a folder below the file system's root",
         [&] { kd::set_file("/proc/mounts", "/dev/mtdblock3 /mnt/system/sub jffs2 rw 0 0\n"); }},
        {"the mount point's folder missing", [&] { fs::remove_all(mount_dirs["/mnt/system"]); }},
        {"a file at the mount point",
         [&] {
             const std::string dir = mount_dirs["/mnt/system"];
             fs::remove_all(dir);
             write_host_file(dir, "not a folder");
         }},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        write_host_file(mount_dirs["/mnt/system"] + "/old", "o");
        write_host_file(mount_dirs["/mnt/system"] + "/sub/x", "x");
        c.arrange();
        for (const auto &[point, dir] : mount_dirs)
            if (fs::is_directory(dir))
                write_host_file(dir + "/kept", "k");
        std::map<std::string, std::vector<std::string>> before;
        for (const auto &[point, dir] : mount_dirs)
            before[point] = tree_of(dir);
        image_builder b;
        b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(50, 1));
        store(b.build());
        const size_t descriptors = host_descriptors();

        EXPECT_EQ(upgrader_uncompress(), -1);

        EXPECT_EQ(kd::log_text(),
                  VERIFIED + found("system") + "can not find dev '/dev/mtdblock3'\n");
        EXPECT_TRUE(kd::spawn_calls().empty());
        EXPECT_FALSE(fs::exists(archive_path()));
        for (const auto &[point, dir] : mount_dirs)
            EXPECT_EQ(tree_of(dir), before[point]) << point;
        EXPECT_EQ(host_descriptors(), descriptors);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// Mount points that the table once cut or left escaped, so that a folder
// of the name it made up was cleared and filled: each is found whole.
TEST_F(Uncompress, MountPointIsTheOneTheKernelLists) {
    const std::string long_point = "/mnt/" + std::string(61, 'l');
    struct case_ {
        const char *name;
        std::string listed;      // in /proc/mounts
        std::string mount_point; // the folder's name
        std::string sibling;     // the folder the listed text once led to
        std::string logged;      // the mount point in the log line
    };
    const case_ cases[] = {
        {"66 characters", long_point, long_point, long_point.substr(0, 63), long_point},
        {"a blank", "/mnt/sys\\040tem", "/mnt/sys tem", "/mnt/sys\\040tem", "/mnt/sys tem"},
        {"a tab, a line end and a backslash", "/mnt/a\\011b\\012c\\134d", "/mnt/a\tb\nc\\d",
         "/mnt/a\\011b\\012c\\134d", "/mnt/a\\tb\\nc\\\\d"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        const std::string dir = mount(3, c.mount_point);
        kd::set_file("/proc/mounts", "/dev/mtdblock3 " + c.listed + " jffs2 rw 0 0\n");
        write_host_file(dir + "/old", "o");
        const std::string sibling = kd::provide_dir(c.sibling + "/");
        write_host_file(sibling + "/precious", "p");
        image_builder b;
        b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(50, 1));
        store(b.build());

        EXPECT_EQ(upgrader_uncompress(), 0);

        EXPECT_EQ(kd::log_text(),
                  VERIFIED + found("system") + "clear all content in '" + c.logged + "'\n");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].argv, tar_into(c.mount_point));
        EXPECT_TRUE(runs[0].tree.empty());
        EXPECT_EQ(tree_of(sibling), std::vector<std::string>{"precious"});
    }
}

// The folder and the archive are swapped for others at their paths right
// after the test: the clear and tar still get the ones checked and tested.
TEST_F(Uncompress, WhatIsCheckedAndTestedIsWhatIsUsed) {
    const std::string system = mount_dirs["/mnt/system"];
    write_host_file(system + "/old", "o");
    const bytes packed = payload(80, 1);
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, packed);
    store(b.build());
    on_test = [&] {
        fs::rename(system, system + ".checked");
        kd::add_file_system(system + ".checked", makedev(31, 3)); // the double goes by paths
        write_host_file(system + "/swapped-in", "s");
        fs::rename(archive_path(), archive_path() + ".tested");
        write_host_file(archive_path(), "swapped-in archive");
    };

    EXPECT_EQ(upgrader_uncompress(), 0);

    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].archive, text(packed));
    EXPECT_TRUE(runs[0].tree.empty()) << "the checked folder, cleared";
    EXPECT_EQ(tree_of(system), std::vector<std::string>{"swapped-in"});
    EXPECT_EQ(read_host_file(archive_path()), "swapped-in archive");
}

TEST_F(Uncompress, ClearLeavesMountsBelowTheMountPointAlone) {
    const std::string system = mount_dirs["/mnt/system"];
    write_host_file(system + "/old", "o");
    write_host_file(system + "/sub/x", "x");
    // "modem" mounted at /mnt/system/modem, another file system deeper down.
    write_host_file(system + "/modem/m1", "m");
    write_host_file(system + "/modem/fw/m2", "m");
    kd::add_file_system(system + "/modem", makedev(31, 4));
    write_host_file(system + "/sub/inner/y", "y");
    kd::add_file_system(system + "/sub/inner", makedev(0, 42));
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(50, 1));
    store(b.build());

    EXPECT_EQ(upgrader_uncompress(), 0);

    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].tree,
              std::vector<std::string>({"modem/", "modem/fw/", "modem/fw/m2", "modem/m1", "sub/",
                                        "sub/inner/", "sub/inner/y"}));
}

// On jffs2, a payload that cannot fit in the room the clear leaves is refused
// before the clear. One file "f1" of 10000 bytes, as a tar of 11776 bytes
// (the double's gunzip passes it on, so it stands for the gzip stream too),
// takes at least 11776 + 44 + 68 (its name's nodes) + 2 * 68 (its second and
// third pages) = 12024 bytes. What the clear frees at the most: "old" of one
// byte 44 + 72 = 116, the folder "sub" 44 + 68, "big" of 8000 bytes its name
// 44 and its data's nodes 4164 + 3972 = 8136, half of them (4068) when a dot
// folder keeps its second name.
TEST_F(Uncompress, PayloadThatCannotFitIsRefusedBeforeTheClear) {
    const bytes one_file = tar_of({{"f1", '0', text(pattern(10000, 1)), ""}});
    ASSERT_EQ(one_file.size(), 11776u);
    struct case_ {
        const char *name;
        uint32_t flags;
        uint64_t free_bytes;
        std::function<void(const std::string &system)> arrange;
        uint64_t room; // 0: fits
    };
    const auto old_only = [](const std::string &system) { write_host_file(system + "/old", "o"); };
    const auto big = [](const std::string &system) {
        write_host_file(system + "/old", "o");
        write_host_file(system + "/sub/big", std::string(8000, 'b'));
    };
    const case_ cases[] = {
        {"too little room", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, 8192, old_only, 8192 + 116},
        {"room just enough", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, 12288, old_only, 0},
        {"room that the clear frees", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, 4096, big, 0},
        {"a file the clear frees whose other name a dot folder keeps",
         PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, 4096,
         [big](const std::string &system) {
             big(system);
             fs::create_directories(system + "/.user");
             fs::create_hard_link(system + "/sub/big", system + "/.user/big");
         },
         4096 + 116 + 44 + 68 + 44 + 4068},
        {"no clear: nothing freed", PTN_FLAG_COMPRESSED, 8192, old_only, 8192},
        {"no clear: the file the payload replaces", PTN_FLAG_COMPRESSED, 4096,
         [](const std::string &system) { write_host_file(system + "/f1", std::string(8000, 'b')); },
         0},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        SetUp();
        const std::string system = mount_dirs["/mnt/system"];
        c.arrange(system);
        kd::add_jffs2_room(system, c.free_bytes);
        const std::vector<std::string> before = tree_of(system);
        image_builder b;
        b.add("system", c.flags, one_file);
        store(b.build());

        if (c.room == 0) {
            EXPECT_EQ(upgrader_uncompress(), 0);
            EXPECT_EQ(runs.size(), 1u);
            // The count went through the folder without taking it from the clear.
            if ((c.flags & PTN_FLAG_CLEAR) != 0) {
                EXPECT_FALSE(fs::exists(system + "/old"));
            }
            continue;
        }
        EXPECT_EQ(upgrader_uncompress(), -1);
        EXPECT_EQ(kd::log_text(), VERIFIED + found("system") +
                                      "no room in '/mnt/system': the payload takes at least "
                                      "12024 bytes, " +
                                      std::to_string(c.room) + " are free for it\n");
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(tree_of(system), before);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// A name that a user hard-linked to a setuid or setgid file keeps no such
// bit once the clear has removed the partition's name; a file of one name,
// and a folder, go as they are.
TEST_F(Uncompress, ClearTakesTheSetIdBitsFromFilesWithOtherNames) {
    const std::string system = mount_dirs["/mnt/system"];
    struct file_ {
        const char *name;
        fs::perms mode;
    };
    const file_ files[] = {{"old/setuid", fs::perms(04755)},
                           {"old/setgid", fs::perms(02711)},
                           {"old/both", fs::perms(06750)},
                           {"old/plain", fs::perms(0644)}};
    for (const file_ &f : files) {
        write_host_file(system + "/" + f.name, "tool");
        fs::permissions(system + "/" + f.name, f.mode);
        fs::create_directories(system + "/.user");
        fs::create_hard_link(system + "/" + f.name,
                             system + "/.user/" + fs::path(f.name).filename().string());
    }
    write_host_file(system + "/lone", "l");
    fs::permissions(system + "/lone", fs::perms(04755));
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED | PTN_FLAG_CLEAR, payload(50, 1));
    store(b.build());

    EXPECT_EQ(upgrader_uncompress(), 0);

    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].tree, std::vector<std::string>({".user/", ".user/both", ".user/plain",
                                                      ".user/setgid", ".user/setuid"}));
    auto mode = [&](const char *name) {
        return fs::status(system + "/.user/" + name).permissions() & fs::perms::mask;
    };
    EXPECT_EQ(mode("setuid"), fs::perms(0755));
    EXPECT_EQ(mode("setgid"), fs::perms(0711));
    EXPECT_EQ(mode("both"), fs::perms(0750));
    EXPECT_EQ(mode("plain"), fs::perms(0644));
}

// What was at "/tmp/bin.tgz" before the command.
struct planted_case {
    const char *name;
    std::function<void(const std::string &archive, const std::string &outside)> plant;
    bool reused; // the same file, truncated
};

class UncompressArchive : public Uncompress, public ::testing::WithParamInterface<planted_case> {};

TEST_P(UncompressArchive, NeverWritesThroughWhatWasPlanted) {
    // A private file of ours elsewhere, as a planted link would point at.
    const std::string victim = outside + "/victim";
    write_host_file(victim, "victim");
    chmod(victim.c_str(), 0600);
    GetParam().plant(archive_path(), outside);
    // Held open, whatever was planted is not given away while we look.
    const int planted = open(archive_path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat before {};
    if (planted >= 0) {
        ASSERT_EQ(fstat(planted, &before), 0);
    }
    const bytes packed = payload(900, 7);
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, packed);
    store(b.build());

    EXPECT_EQ(upgrader_uncompress(), 0);

    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].archive, text(packed));
    struct stat st {};
    ASSERT_EQ(lstat(archive_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(planted >= 0 && st.st_ino == before.st_ino && st.st_dev == before.st_dev,
              GetParam().reused);
    if (planted >= 0)
        close(planted);
    EXPECT_EQ(read_host_file(archive_path()), text(packed));
    EXPECT_EQ(read_host_file(victim), "victim");
    EXPECT_EQ(tree_of(outside), std::vector<std::string>{"victim"});
}

INSTANTIATE_TEST_SUITE_P(
    Planted, UncompressArchive,
    ::testing::Values(planted_case{"Nothing", [](const std::string &, const std::string &) {},
                                   false},
                      planted_case{"OurPrivateFileIsTruncated",
                                   [](const std::string &archive, const std::string &) {
                                       write_host_file(archive, std::string(5000, 'x'));
                                       chmod(archive.c_str(), 0600);
                                   },
                                   true},
                      planted_case{"OurFileOthersCanWrite",
                                   [](const std::string &archive, const std::string &) {
                                       write_host_file(archive, "old");
                                       chmod(archive.c_str(), 0666);
                                   },
                                   false},
                      planted_case{"SymbolicLinkToAFile",
                                   [](const std::string &archive, const std::string &outside) {
                                       fs::create_symlink(outside + "/victim", archive);
                                   },
                                   false},
                      planted_case{"SymbolicLinkToNowhere",
                                   [](const std::string &archive, const std::string &outside) {
                                       fs::create_symlink(outside + "/new", archive);
                                   },
                                   false},
                      planted_case{"HardLink",
                                   [](const std::string &archive, const std::string &outside) {
                                       fs::create_hard_link(outside + "/victim", archive);
                                   },
                                   false},
                      planted_case{"FolderWithFilesAndLinks",
                                   [](const std::string &archive, const std::string &outside) {
                                       write_host_file(archive + "/inside", "i");
                                       write_host_file(archive + "/sub/deep/x", "x");
                                       fs::create_symlink(outside + "/victim", archive + "/link");
                                       fs::create_directory_symlink(outside,
                                                                    archive + "/sub/dirlink");
                                   },
                                   false},
                      planted_case{"Fifo",
                                   [](const std::string &archive, const std::string &) {
                                       ASSERT_EQ(mkfifo(archive.c_str(), 0666), 0);
                                   },
                                   false},
                      planted_case{"AnotherUsersFile",
                                   [](const std::string &archive, const std::string &) {
                                       write_host_file(archive, "theirs");
                                       chmod(archive.c_str(), 0600);
                                       // Only root can give a file away; others test it as their
                                       // own.
                                       if (geteuid() == 0) {
                                           ASSERT_EQ(chown(archive.c_str(), 65534, 65534), 0);
                                       }
                                   },
                                   geteuid() != 0}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(Uncompress, ArchiveThatCannotBeCreatedIsReported) {
    // Without /tmp on the machine.
    kd::reset();
    kd::provide_dir("/2ndfile/");
    kd::add_mtd(FIRMWARE, "firmware", GEOMETRY);
    kd::add_mtd(3, "system", {4 * BLOCK, BLOCK, PAGE});
    mounts_text.clear();
    mount(3, "/mnt/system");
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, payload(50, 1));
    store(b.build());
    EXPECT_EQ(upgrader_uncompress(), -1);
    EXPECT_EQ(kd::log_text(), VERIFIED + found("system") + "can not open tmp file\n");
}

TEST_F(Uncompress, ListingFollowsWhatWasPrintedBefore) {
    // The mount table's own message is out before tar's listing.
    kd::set_file("/proc/mounts", mounts_text + "none /x");
    unpack = [](const std::vector<std::string> &) {
        const char listing[] = "./\n./a\n";
        ASSERT_EQ(write(1, listing, sizeof listing - 1), static_cast<ssize_t>(sizeof listing - 1));
    };
    image_builder b;
    b.add("system", PTN_FLAG_COMPRESSED, payload(50, 1));
    store(b.build());
    std::string out = stdout_of([] { EXPECT_EQ(upgrader_uncompress(), 0); });
    EXPECT_EQ(out, "matches was 2 on <<none /x>>\n./\n./a\n");
}

} // namespace
