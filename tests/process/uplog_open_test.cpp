// How the upgrade log is opened: the mode it is created with and keeps, and
// what others may put at its path in a folder they can write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kdouble/kdouble.h"
#include "process/uplog.h"

namespace {

class UplogOpen : public kd::machine {
  protected:
    std::string dir, log, outside;

    void SetUp() override {
        kd::machine::SetUp();
        dir = kd::provide_dir("/2ndfile/");
        log = dir + "/uplog";
        // A file of root's outside the folder, which no plant may reach.
        outside = dir + "/../root-only";
        write_file(outside, "keep me\n", 0600);
    }
    void TearDown() override {
        ::unlink(outside.c_str());
        kd::machine::TearDown();
    }

    static void write_file(const std::string &path, const std::string &text, mode_t mode) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static std::string read_file(const std::string &path) {
        std::string text;
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr)
            return "<missing>";
        for (int c; (c = fgetc(f)) != EOF;)
            text.push_back(static_cast<char>(c));
        fclose(f);
        return text;
    }
    static struct stat lstat_of(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(UplogOpen, ANewLogIsRootsWithMode0644WhateverTheMask) {
    for (mode_t mask : {0u, 022u, 077u, 0777u}) {
        SCOPED_TRACE(mask);
        const mode_t saved = umask(mask);
        uplog_write("first\n");
        uplog_write("second\n");
        EXPECT_EQ(umask(saved), mask) << "the mask is left as it was";
        const struct stat st = lstat_of(log);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(kd::log_text(), "first\nsecond\n");
        ASSERT_EQ(::unlink(log.c_str()), 0);
    }
}

TEST_F(UplogOpen, AnExistingLogKeepsAtMost0644) {
    // Write and execute bits of others and the special bits go; nothing is
    // added to a log its owner keeps closer.
    struct case_ {
        mode_t before, after;
    };
    for (case_ c : {case_{0666, 0644}, case_{0777, 0644}, case_{04755, 0644}, case_{0622, 0600},
                    case_{0644, 0644}, case_{0640, 0640}, case_{0600, 0600}, case_{0400, 0400}}) {
        SCOPED_TRACE(c.before);
        write_file(log, "earlier\n", c.before);
        uplog_write("next\n");
        EXPECT_EQ(lstat_of(log).st_mode & 07777, c.after);
        EXPECT_EQ(kd::log_text(), "earlier\nnext\n");
        ASSERT_EQ(::unlink(log.c_str()), 0);
    }
}

TEST_F(UplogOpen, WhatOthersPutAtThePathIsNotWrittenThrough) {
    // The folder as a world-writable one: each plant drops the message and
    // is left as it was; the root file behind a link keeps its bytes.
    struct case_ {
        const char *name;
        void (*plant)(const std::string &log, const std::string &outside);
        mode_t type;
    };
    const case_ cases[] = {
        {"symlink to a root file",
         [](const std::string &l, const std::string &o) {
             ASSERT_EQ(::symlink(o.c_str(), l.c_str()), 0);
         },
         S_IFLNK},
        {"dangling symlink",
         [](const std::string &l, const std::string &o) {
             ASSERT_EQ(::symlink((o + ".new").c_str(), l.c_str()), 0);
         },
         S_IFLNK},
        {"hard link to a root file",
         [](const std::string &l, const std::string &o) {
             ASSERT_EQ(::link(o.c_str(), l.c_str()), 0);
         },
         S_IFREG},
        {"FIFO nobody reads",
         [](const std::string &l, const std::string &) { ASSERT_EQ(::mkfifo(l.c_str(), 0666), 0); },
         S_IFIFO},
        {"folder",
         [](const std::string &l, const std::string &) { ASSERT_EQ(::mkdir(l.c_str(), 0777), 0); },
         S_IFDIR},
        {"another user's file",
         [](const std::string &l, const std::string &) {
             write_file(l, "theirs\n", 0666);
             ASSERT_EQ(::chown(l.c_str(), 1000, 1000), 0);
         },
         S_IFREG},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(log, outside);
        const struct stat before = lstat_of(log);

        uplog_write("Upgrader enter 201412121111\n");

        const struct stat after = lstat_of(log);
        EXPECT_EQ(after.st_mode & S_IFMT, c.type);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(read_file(outside), "keep me\n");
        EXPECT_EQ(lstat_of(outside).st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(outside + ".new"), "<missing>");
        if (c.type == S_IFREG && before.st_uid != geteuid()) {
            EXPECT_EQ(read_file(log), "theirs\n");
        }

        // Gone again, the log is made afresh.
        if (c.type == S_IFDIR)
            ASSERT_EQ(::rmdir(log.c_str()), 0);
        else
            ASSERT_EQ(::unlink(log.c_str()), 0);
        uplog_write("x\n");
        EXPECT_EQ(kd::log_text(), "x\n");
        ASSERT_EQ(::unlink(log.c_str()), 0);
    }
}

TEST_F(UplogOpen, ErrnoIsLeftAsItWas) {
    // Callers log errno after a message: creating the log, writing it and
    // refusing a link at its path all leave it.
    for (const char *step : {"created", "written", "refused"}) {
        SCOPED_TRACE(step);
        if (std::string(step) == "refused") {
            ASSERT_EQ(::unlink(log.c_str()), 0);
            ASSERT_EQ(::symlink(outside.c_str(), log.c_str()), 0);
        }
        errno = EINTR;
        uplog_write("x\n");
        EXPECT_EQ(errno, EINTR);
    }
}

} // namespace
