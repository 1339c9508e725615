/*
 * Exercises nvmram_writenv and publish_progress on a machine double whose "/tmp/nv/" is a real
 * host directory, so a test can plant files behind the double and then look at inodes, modes and
 * contents. One table of cases fixes the result code, log text and stored bytes of a plain write;
 * another plants links, FIFOs and foreign files where the item or its folder goes. The later tests
 * follow publish_progress, which stores the percentage as an item and then runs a notifier
 * command, even when the store was refused. The double's log, command list and directories are
 * shared state, so tests outside the fixture reset it themselves.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/owners.h"
#include "frontend/progress.h"
#include "kdouble/kdouble.h"

namespace {

const std::string PROGRESS = "tmp_upload_upgrade_file_progress";

// Descriptors of this process. The item directory is a host directory behind
// the double, so its descriptors are real ones that the double does not count.
size_t host_descriptors() {
    dir_guard fds{opendir("/proc/self/fd")};
    if (fds.dir == nullptr)
        return 0;
    size_t n = 0;
    while (readdir(fds.dir) != nullptr)
        ++n;
    return n;
}

// Provides the log's and the item's directories and checks around the test body that no host
// descriptor stays open.
class NvItem : public kd::machine {
  protected:
    void SetUp() override {
        kd::machine::SetUp();
        kd::provide_dir("/2ndfile/");
        nv_host = kd::provide_dir("/tmp/nv/");
        // Counted last, so that whatever the setup itself holds open is part of the baseline.
        descriptors = host_descriptors();
    }
    void TearDown() override {
        // Compared before the base class tears down, because the baseline was taken after its
        // SetUp; the other order would count a different state.
        EXPECT_EQ(host_descriptors(), descriptors) << "a descriptor was left open";
        kd::machine::TearDown();
    }

    // Host-side file operations on the item directory, past the double.
    std::string host(const std::string &name) const { return nv_host + "/" + name; }
    // Returns void because the ASSERT macros need it. A failed one leaves only this helper, and
    // the calling test goes on.
    void host_write(const std::string &name, const std::string &content) const {
        const int fd = ::open(host(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    // stat follows symbolic links, so a link to nothing counts as absent, as does a path that
    // can't be examined.
    bool host_exists(const std::string &name) const {
        struct stat st {};
        return ::stat(host(name).c_str(), &st) == 0;
    }
    static std::string item(const std::string &name) { return kd::read_text("/tmp/nv/" + name); }

    std::string nv_host;
    size_t descriptors = 0;
};

// One call of nvmram_writenv with the result code and the complete log text it must give; an empty
// log means that nothing may be logged.
struct nv_case {
    const char *what;
    const char *name;
    const char *value;
    size_t len;
    int code;
    std::string log;
};

// These strings must stay above the table in this file: its rows keep pointers from c_str(), and
// globals of one file are initialised in order of definition.
const std::string NAME63(63, 'n');
const std::string NAME64(64, 'n');
const std::string BAD64 = std::string(63, 'n') + "/";

// The value's length must be below len, leaving room for the terminator: "12345" passes with 6 and
// is refused with 5. Rows that break two rules fix the order of the checks: a null name gives 2
// before the value is looked at, a bad value gives 4 before the name's length counts, and a name
// of 64 characters is reported as too long even if one of them is also invalid.
const nv_case NV_CASES[] = {
    {"value fills len exactly", "item", "12345", 6, 0, ""},
    {"len larger than needed", "item", "12345", 1000, 0, ""},
    {"len one short", "item", "12345", 5, 4,
     "NVMANAGER: the input nv value is invalid for 'item'\n"},
    {"len 0 with an empty value", "item", "", 0, 4,
     "NVMANAGER: the input nv value is invalid for 'item'\n"},
    {"empty value", "item", "", 1, 0, ""},
    {"null value", "item", nullptr, 10, 4, "NVMANAGER: the input nv value is invalid for 'item'\n"},
    {"null name", nullptr, "1", 2, 2, "NVRAM: nvname is NULL\n"},
    {"null name and value", nullptr, nullptr, 0, 2, "NVRAM: nvname is NULL\n"},
    {"value tested before the name's length", NAME64.c_str(), nullptr, 0, 4,
     "NVMANAGER: the input nv value is invalid for '" + NAME64 + "'\n"},
    {"63 characters", NAME63.c_str(), "v", 2, 0, ""},
    {"64 characters", NAME64.c_str(), "v", 2, 1, "NVMANAGER: too long nv name to write\n"},
    {"64 characters, one invalid", BAD64.c_str(), "v", 2, 1,
     "NVMANAGER: too long nv name to write\n"},
    {"every allowed character", "azAZ09-_", "v", 2, 0, ""},
    {"full stop", "a.b", "v", 2, 1, "NVMANAGER: invalid character in nv name to write\n"},
    {"slash", "../x", "v", 2, 1, "NVMANAGER: invalid character in nv name to write\n"},
    {"blank", "a b", "v", 2, 1, "NVMANAGER: invalid character in nv name to write\n"},
    {"byte above 127", "caf\xc3\xa9", "v", 2, 1,
     "NVMANAGER: invalid character in nv name to write\n"},
    {"first character invalid", "+abc", "v", 2, 1,
     "NVMANAGER: invalid character in nv name to write\n"},
    {"empty name, directory exists", "", "v", 2, 0, ""},
};

class NvWrite : public NvItem, public ::testing::WithParamInterface<nv_case> {};

TEST_P(NvWrite, ResultCodeMessageAndFile) {
    const nv_case &c = GetParam();
    EXPECT_EQ(nvmram_writenv(c.name, c.value, c.len), c.code);
    EXPECT_EQ(kd::log_text(), c.log);
    // An empty name succeeds too, but its path would be the directory itself, so there is no file
    // to compare in that case.
    if (c.code == 0 && c.name != nullptr && c.name[0] != '\0') {
        // The terminator is stored with the text, and len is only a limit: "12345" with len 1000
        // still gives a file of 6 bytes.
        EXPECT_EQ(item(c.name), std::string(c.value) + '\0');
    } else if (c.name != nullptr && c.name[0] != '\0' && strchr(c.name, '/') == nullptr) {
        // Names with a slash are left out above, since "../x" would make the host path point
        // outside the item directory.
        EXPECT_FALSE(host_exists(c.name));
    }
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NvWrite, ::testing::ValuesIn(NV_CASES),
                         [](const ::testing::TestParamInfo<nv_case> &param_info) {
                             // Test names may hold only letters, digits and underscores, so "len 0
                             // with an empty value" becomes "len_0_with_an_empty_value". Two
                             // labels that differ only in punctuation would collide, and the names
                             // must be unique.
                             std::string n = param_info.param.what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// "new" needs a len of 4, so 3 is refused. The old text surviving shows that the value is checked
// before the file is truncated.
TEST_F(NvItem, RefusalsLeaveAnExistingItemUntouched) {
    host_write("item", "old value");
    EXPECT_EQ(nvmram_writenv("item", "new", 3), 4);
    EXPECT_EQ(nvmram_writenv("item", nullptr, 3), 4);
    EXPECT_EQ(item("item"), "old value");
}

TEST_F(NvItem, ExistingLongerFileIsRewrittenInPlaceAndCut) {
    host_write("item", "123456789 and more");
    struct stat before {};
    ASSERT_EQ(::stat(host("item").c_str(), &before), 0);
    EXPECT_EQ(nvmram_writenv("item", "42", 3), 0);
    // The length is given because a string built from the literal alone would stop at the zero
    // byte. The 18 bytes written before must shrink to these 3.
    EXPECT_EQ(item("item"), std::string("42\0", 3));
    struct stat after {};
    ASSERT_EQ(::stat(host("item").c_str(), &after), 0);
    // The same inode means the file was truncated and written, not swapped for a new one by a
    // rename.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file is not replaced";
    EXPECT_EQ(after.st_mode & 0777, 0644u) << "an existing file keeps its mode";
}

TEST_F(NvItem, ExistingShorterFileGrows) {
    host_write("item", "1");
    EXPECT_EQ(nvmram_writenv("item", "12345", 6), 0);
    EXPECT_EQ(item("item"), std::string("12345\0", 6));
}

TEST_F(NvItem, NewFileHasMode0644WhateverTheMaskWas) {
    // Asking open for 0644 is not enough under mask 077, which would leave 0600; with mask 0 a
    // wider creation mode would show up unreduced.
    for (mode_t mask : {077u, 0u}) {
        SCOPED_TRACE(mask);
        const mode_t saved = umask(mask);
        EXPECT_EQ(nvmram_writenv("fresh", "abc", 4), 0);
        // umask returns the previous mask while setting the new one, so this one call both checks
        // the mask and restores the saved one.
        EXPECT_EQ(umask(saved), mask) << "the call leaves the mask as it was";
        struct stat st {};
        ASSERT_EQ(::stat(host("fresh").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(item("fresh"), std::string("abc\0", 4));
        // Removed so that the second mask also meets a missing file and tests creation again.
        ASSERT_EQ(::unlink(host("fresh").c_str()), 0);
    }
}

TEST_F(NvItem, AnExistingItemOfAnotherModeIsGiven0644) {
    host_write("item", "1");
    // chmod ignores the umask, so the item really starts as 0666, whatever mask the tests run
    // with.
    ASSERT_EQ(::chmod(host("item").c_str(), 0666), 0);
    EXPECT_EQ(nvmram_writenv("item", "2", 2), 0);
    struct stat st {};
    ASSERT_EQ(::stat(host("item").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(item("item"), std::string("2\0", 2));
}

// What another user can put where the item or its folder goes, in a
// world-writable "/tmp": nothing is written through it, one line says why.
struct planted_case {
    const char *what;
    bool needs_root; // another user's ownership can only be given by root
    // Puts it there; the item's host path, the folder's, a file outside.
    std::function<void(const std::string &item, const std::string &folder,
                       const std::string &outside)>
        plant;
    std::string line;
};

const std::string ITEM_PATH = "/tmp/nv/" + PROGRESS;
const std::string NOT_A_FILE = "NVMANAGER: '" + ITEM_PATH + "' is not a file, not written\n";

const planted_case PLANTED[] = {
    {"a symbolic link to a root file", false,
     [](const std::string &item, const std::string &, const std::string &outside) {
         ASSERT_EQ(::symlink(outside.c_str(), item.c_str()), 0);
     },
     NOT_A_FILE},
    {"a hard link to a root file", false,
     [](const std::string &item, const std::string &, const std::string &outside) {
         // The planted name is now an ordinary file with the outside file's own owner, so neither
         // type nor owner gives it away; what differs is its link count of 2.
         ASSERT_EQ(::link(outside.c_str(), item.c_str()), 0);
     },
     "NVMANAGER: '" + ITEM_PATH + "' has another name, not written\n"},
    {"a FIFO nobody reads", false,
     [](const std::string &item, const std::string &, const std::string &) {
         // Opening a FIFO for writing normally blocks until a reader comes, so a plain open here
         // would hang the test.
         ASSERT_EQ(::mkfifo(item.c_str(), 0666), 0);
     },
     NOT_A_FILE},
    {"a folder", false,
     [](const std::string &item, const std::string &, const std::string &) {
         ASSERT_EQ(::mkdir(item.c_str(), 0777), 0);
     },
     NOT_A_FILE},
    {"the item folder a symbolic link", false,
     [](const std::string &, const std::string &folder, const std::string &) {
         // The real folder is moved aside and stays usable, so the link leads to a working
         // directory and must be refused for being a link.
         const std::string real = folder + ".real";
         ASSERT_EQ(::rename(folder.c_str(), real.c_str()), 0);
         ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
     },
     "NVMANAGER: '/tmp/nv/' is not a folder, not written\n"},
    {"another user's file", true,
     [](const std::string &item, const std::string &, const std::string &) {
         const int fd = ::open(item.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "7", 1), 1);
         ::close(fd);
         ASSERT_EQ(::chown(item.c_str(), 1000, 1000), 0);
     },
     "NVMANAGER: '" + ITEM_PATH + "' is not root's, not written\n"},
    {"another user's item folder", true,
     [](const std::string &, const std::string &folder, const std::string &) {
         ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
     },
     "NVMANAGER: '/tmp/nv/' is not root's, not written\n"},
};

TEST_F(NvItem, NothingIsWrittenThroughWhatAnotherUserPlanted) {
    for (const planted_case &c : PLANTED) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue; // shown on the lab device (progress-planted)
        // The fixture's setup is repeated for each row, so that one plant doesn't remain for the
        // next. nv_host is taken again because host() builds on it.
        kd::reset();
        kd::provide_dir("/2ndfile/");
        nv_host = kd::provide_dir("/tmp/nv/");
        const std::string outside = kd::provide_dir("/2ndfile/") + "/root-file";
        const std::string before = "a root file of its own\n";
        {
            const int fd = ::open(outside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, before.data(), before.size()),
                      static_cast<ssize_t>(before.size()));
            ::close(fd);
        }
        c.plant(host(PROGRESS), nv_host, outside);
        // Refusal of a planted item or folder has its own result code, 3, apart from 5 for a
        // missing directory.
        EXPECT_EQ(nvmram_writenv(PROGRESS.c_str(), "99", 3), 3);
        publish_progress(5);
        // The line comes twice: once from the direct call and once from publish_progress, which
        // meets the same obstacle.
        EXPECT_EQ(kd::log_text(), c.line + c.line);
        EXPECT_EQ(kd::system_calls(), std::vector<std::string>{"notifier progress 5"})
            << "the notifier still runs";
        // The buffer is larger than the 23 bytes of the original text, so appended bytes would
        // show up as well as overwritten ones.
        std::string after(64, '\0');
        const int fd = ::open(outside.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        after.resize(static_cast<size_t>(::read(fd, after.data(), after.size())));
        ::close(fd);
        EXPECT_EQ(after, before);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

TEST_F(NvItem, AFifoWithAReaderGetsNothing) {
    ASSERT_EQ(::mkfifo(host(PROGRESS).c_str(), 0666), 0);
    // Without O_NONBLOCK this open would wait for a writer. With a reader in place a writer's open
    // would succeed, so here only the refusal itself keeps the value out of the FIFO.
    const int reader = ::open(host(PROGRESS).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(nvmram_writenv(PROGRESS.c_str(), "99", 3), 3);
    EXPECT_EQ(kd::log_text(), NOT_A_FILE);
    char byte = 0;
    // Zero means that no writer is connected, and -1 that one is but has sent nothing; both are
    // fine, a byte read is not.
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing went into the FIFO";
    ::close(reader);
}

TEST_F(NvItem, TheMaskIsLeftAsItWas) {
    // One mask spans a refused call, a successful one and a publish, so the final check covers all
    // three paths.
    const mode_t saved = umask(022);
    EXPECT_EQ(nvmram_writenv(nullptr, "x", 2), 2);
    EXPECT_EQ(nvmram_writenv("item", "x", 2), 0);
    publish_progress(3);
    EXPECT_EQ(umask(saved), 022u);
}

// Doesn't use the fixture, whose SetUp would provide the very directory that has to be missing.
TEST(NvItemNoDirectory, MissingDirectoryGivesFiveAndCreatesNothing) {
    kd::reset();
    kd::provide_dir("/2ndfile/");
    EXPECT_EQ(nvmram_writenv("item", "1", 2), 5);
    // The empty name, accepted when the directory exists, gives 5 here, so its result tells
    // whether the directory is there.
    EXPECT_EQ(nvmram_writenv("", "1", 2), 5);
    EXPECT_EQ(kd::log_text(), "NVMANAGER: no such nv item 'item'\nNVMANAGER: no such nv item ''\n");
    EXPECT_EQ(kd::read_text("/tmp/nv/item"), "");
    EXPECT_EQ(kd::open_descriptors(), 0u);

    // Without a log the result code is the same.
    kd::reset();
    EXPECT_EQ(nvmram_writenv("item", "1", 2), 5);
    // A len of 1 has no room for the terminator of "1", and 4 wins over 5: the value is checked
    // before the directory.
    EXPECT_EQ(nvmram_writenv("item", "1", 1), 4);
    kd::reset();
}

// ---- publish_progress ---------------------------------------------------

TEST_F(NvItem, PublishWritesTheItemAndRunsTheNotifier) {
    // Percentages outside 0 to 100 are passed on unclamped. INT32_MIN is the longest text, 11
    // characters and the terminator, so it tests the size of the number's buffer.
    struct {
        int32_t percent;
        std::string value;
        std::string command;
    } cases[] = {
        {0, std::string("0\0", 2), "notifier progress 0"},
        {57, std::string("57\0", 3), "notifier progress 57"},
        {99, std::string("99\0", 3), "notifier progress 99"},
        {101, std::string("101\0", 4), "notifier progress 101"},
        {-3, std::string("-3\0", 3), "notifier progress -3"},
        {INT32_MAX, std::string("2147483647\0", 11), "notifier progress 2147483647"},
        {INT32_MIN, std::string("-2147483648\0", 12), "notifier progress -2147483648"},
    };
    host_write(PROGRESS, "a much longer earlier value");
    // The double's list of commands keeps growing during the test, so the expected list grows with
    // it; this also shows that each publish runs exactly one command.
    std::vector<std::string> commands;
    for (const auto &c : cases) {
        publish_progress(c.percent);
        commands.push_back(c.command);
        EXPECT_EQ(item(PROGRESS), c.value) << c.percent;
        EXPECT_EQ(kd::system_calls(), commands);
    }
    EXPECT_EQ(kd::log_text(), "");
    EXPECT_EQ(kd::open_descriptors(), 0u);
}

TEST_F(NvItem, PublishCreatesTheItemWhenMissing) {
    publish_progress(0);
    EXPECT_EQ(item(PROGRESS), std::string("0\0", 2));
    struct stat st {};
    ASSERT_EQ(::stat(host(PROGRESS).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The notifier is one of the programs the upgrader runs: it reads nothing of
// the upgrader's standard input (the image, in a flashing) and gets the
// umask the upgrader was started with. The upgrader's own standard input,
// open or closed, is the same again afterwards.
TEST_F(NvItem, TheNotifierGetsNoInputOfOursAndOurUmask) {
    struct stat null_node {};
    ASSERT_EQ(::stat("/dev/null", &null_node), 0);
    // With 0 closed, the next descriptor opened in this process gets number 0, so files opened by
    // the code under test can land there; the second pass covers that.
    for (bool input_open : {true, false}) {
        SCOPED_TRACE(input_open);
        // Keeps the test's own standard input at a number of 10 or above, out of the way of the
        // low descriptors.
        const int ours = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(ours, 0);
        int pipe_fds[2];
        // Made while 0 is still open, so neither end of the pipe can become descriptor 0 by
        // itself.
        ASSERT_EQ(::pipe(pipe_fds), 0);
        if (input_open) {
            ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
        } else {
            ::close(0);
        }
        struct stat input_before {};
        if (input_open) {
            ASSERT_EQ(::fstat(0, &input_before), 0);
        }
        // The defaults make the test fail if the handler below is never run.
        struct {
            bool null = false;
            mode_t mask = 0;
        } seen;
        kd::on_system([&](const std::string &) {
            struct stat in {};
            // Compares the device number, which identifies /dev/null however it was opened.
            // Close-on-exec must be off, or a program started from here would find its input
            // closed.
            seen.null = ::fstat(0, &in) == 0 && S_ISCHR(in.st_mode) &&
                        in.st_rdev == null_node.st_rdev && (::fcntl(0, F_GETFD) & FD_CLOEXEC) == 0;
            // The mask can be read only by setting it, so it is set to 0 and put back at once.
            seen.mask = umask(0);
            umask(seen.mask);
            return 0;
        });
        const mode_t saved = umask(027);
        publish_progress(12);
        umask(saved);
        EXPECT_TRUE(seen.null);
        EXPECT_EQ(seen.mask, 027u);
        if (input_open) {
            struct stat input_after {};
            ASSERT_EQ(::fstat(0, &input_after), 0);
            // Inode and device together show that 0 is the same pipe again and not merely some
            // open descriptor.
            EXPECT_EQ(input_after.st_ino, input_before.st_ino);
            EXPECT_EQ(input_after.st_dev, input_before.st_dev);
        } else {
            EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "closed as it was";
        }
        // The copy made by dup2 doesn't carry close-on-exec, so 0 can be inherited again. The
        // spare descriptors must all be closed as well, or the count in TearDown would differ.
        ASSERT_EQ(::dup2(ours, 0), 0);
        ::close(ours);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
}

TEST_F(NvItem, NotifierFailureIsNotNoticed) {
    // A wait status holds the exit code in its second byte, so this is exit code 127, which a
    // shell gives for a command it can't find.
    kd::system_status(127 << 8);
    publish_progress(5);
    publish_progress(6);
    EXPECT_EQ(kd::system_calls(),
              (std::vector<std::string>{"notifier progress 5", "notifier progress 6"}));
    EXPECT_EQ(item(PROGRESS), std::string("6\0", 2));
    EXPECT_EQ(kd::log_text(), "");
}

TEST(PublishNoDirectory, NotifierRunsEvenWithoutTheItemDirectory) {
    kd::reset();
    kd::provide_dir("/2ndfile/");
    publish_progress(42);
    EXPECT_EQ(kd::system_calls(), std::vector<std::string>{"notifier progress 42"});
    // The failed store is logged once and doesn't stop the notifier, so progress is still
    // announced without the item.
    EXPECT_EQ(kd::log_text(), "NVMANAGER: no such nv item '" + PROGRESS + "'\n");
    kd::reset();
}

} // namespace
