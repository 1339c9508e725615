// The image's digest computed by a child process beside the caller: from a pipe (tee), a
// regular file (the child reads it under a read lease) or copied stages, always the digest of
// the bytes the caller read, and no digest at all from a child that died or answered short.
// The policy's verdict over signed images is the same with the child as in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/owners.h"
#include "image/digest_child.h"
#include "image/image.h"
#include "image/libcrypto.h"
#include "image/trust.h"
#include "kdouble/kdouble.h"
#include "process/uplog.h"
#include "signing.h"
#include "stored_floor_double.h"

namespace {

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// The descriptors this process holds, by number.
std::vector<int> open_fds() {
    std::vector<int> fds;
    dir_guard listing{opendir("/proc/self/fd")};
    EXPECT_NE(listing.dir, nullptr);
    if (listing.dir == nullptr)
        return fds;
    const int own = dirfd(listing.dir);
    while (dirent *e = readdir(listing.dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    return fds;
}

// No child of ours is left, reaped or not.
bool no_children() {
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// A process that writes data into fd and ends: a pipe's far side.
pid_t writer(int fd, const std::string &data) {
    const pid_t pid = fork();
    if (pid == 0) {
        size_t at = 0;
        while (at < data.size()) {
            // Uneven writes, so the reader meets parts of every size.
            const size_t n = std::min<size_t>(data.size() - at, 1000 + at % 7000);
            const ssize_t w = ::write(fd, data.data() + at, n);
            if (w <= 0)
                _exit(1);
            at += static_cast<size_t>(w);
        }
        _exit(0);
    }
    return pid;
}

enum class source { pipe, file, copy };
const char *name_of(source s) {
    return s == source::pipe ? "pipe" : s == source::file ? "file" : "copy";
}

// A file of this content in a folder of its own, open for reading; -1 on failure.
int file_with(const std::string &folder, const std::string &data) {
    const std::string path = folder + "/input";
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::write(out, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return -1;
    ::close(out);
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

struct fed {
    std::string read;   // what the caller's reads gave, in order
    std::string digest; // the child's answer, empty when none
    digest_feed feed = digest_feed::copy;
};

// The caller's side of one digest: the first `taken` bytes read before the child starts (as
// the flashing reads its first page), the rest in reads of `chunk` bytes fed on. covered: what
// the child digests.
fed digest_through(source kind, const std::string &data, uint64_t covered, size_t taken,
                   size_t chunk, const std::string &folder) {
    libcrypto lib{};
    char fault[160];
    EXPECT_EQ(open_libcrypto(&lib, fault, sizeof fault), 0) << fault;
    fed result;
    int fd = -1;
    pid_t feeder = -1;
    int ends[2] = {-1, -1};
    if (kind == source::pipe) {
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        feeder = writer(ends[1], data);
        ::close(ends[1]);
        fd = ends[0];
    } else if (kind == source::file) {
        fd = file_with(folder, data);
    } else {
        fd = file_with(folder, data); // read by the caller, handed over by copy
    }
    EXPECT_GE(fd, 0);
    std::string buf(std::max(taken, chunk), '\0');
    size_t head = 0;
    while (head < taken) {
        const ssize_t n = ::read(fd, buf.data() + head, taken - head);
        if (n <= 0)
            break;
        head += static_cast<size_t>(n);
    }
    result.read.assign(buf.data(), head);
    {
        digest_child child;
        EXPECT_EQ(start_digest_child(&child, lib, kind == source::copy ? -1 : fd, covered,
                                     buf.data(), head),
                  0);
        result.feed = child.feed;
        feed_digest_child(&child, buf.data(), head);
        for (;;) {
            const ssize_t n = digest_child_read(&child, fd, buf.data(), chunk);
            if (n <= 0)
                break;
            result.read.append(buf.data(), static_cast<size_t>(n));
            feed_digest_child(&child, buf.data(), static_cast<size_t>(n));
        }
        unsigned char out[DIGEST_CHILD_ANSWER_SIZE];
        if (finish_digest_child(&child, out) == 0)
            result.digest.assign(reinterpret_cast<char *>(out), sizeof out);
    }
    if (feeder > 0)
        ::waitpid(feeder, nullptr, 0);
    ::close(fd);
    close_libcrypto(&lib);
    return result;
}

class DigestChild : public kd::machine {
  protected:
    void SetUp() override {
        kd::machine::SetUp();
        kd::provide_dir("/2ndfile/");
        folder = kd::provide_dir("/tmp/work/");
        // The machine lists no partitions: a device that never recorded a floor.
        stored_floor_double::answer_read(0, 0);
    }
    void TearDown() override {
        stored_floor_double::reset();
        kd::machine::TearDown();
    }
    std::string folder;
};

TEST_F(DigestChild, DigestsWhatTheCallerReadFromEverySource) {
    struct case_ {
        const char *what;
        size_t size;
        uint64_t covered;
        size_t taken, chunk;
    } cases[] = {
        {"one byte", 1, 1, 1, 2048},
        {"a page, nothing after the first read", 2048, 2048, 2048, 2048},
        {"the covered bytes end inside a read", 100000, 99999, 2048, 2048},
        {"a signature block behind them", 70000 + 184, 70000, 2048, 2048},
        {"one stage exactly", 65536, 65536, 2048, 4096},
        {"one byte past a stage", 65537, 65537, 2048, 4096},
        {"reads of odd sizes", 300001, 299000, 2048, 1999},
        {"more than the child's pipe holds", 3 * 1024 * 1024 + 5, 3 * 1024 * 1024, 2048, 2048},
    };
    for (source kind : {source::pipe, source::file, source::copy}) {
        for (const case_ &c : cases) {
            SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.what);
            const std::string data = pattern(c.size, static_cast<unsigned>(c.size));
            const std::vector<int> before = open_fds();
            const fed got = digest_through(kind, data, c.covered, c.taken, c.chunk, folder);
            EXPECT_EQ(got.read, data);
            EXPECT_EQ(got.digest, sha256_of(data.substr(0, c.covered)));
            EXPECT_EQ(got.feed, kind == source::pipe   ? digest_feed::tee
                                : kind == source::file ? digest_feed::file
                                                       : digest_feed::copy);
            EXPECT_EQ(open_fds(), before);
            EXPECT_TRUE(no_children());
        }
    }
    EXPECT_EQ(kd::log_text(), "");
}

// The child gives no digest when it is gone before its answer, when the feed ends before the
// covered bytes, when a file it reads was opened for writing meanwhile, or when it answers short
// or with another status; each is said once, and nothing of it is left behind.
TEST_F(DigestChild, NoDigestFromAChildThatDiedOrAnsweredWrong) {
    libcrypto lib{};
    char fault[160];
    ASSERT_EQ(open_libcrypto(&lib, fault, sizeof fault), 0) << fault;
    const std::string data = pattern(200000, 7);
    // A stand-in child: answers these bytes and ends with this status.
    const auto stand_in = [](digest_child *c, const std::string &answer, int status) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!answer.empty() && ::write(ends[1], answer.data(), answer.size()) < 0)
                _exit(99);
            _exit(status);
        }
        ::close(ends[1]);
        c->pid = pid;
        c->answer = ends[0];
        c->feed = digest_feed::copy;
    };
    struct case_ {
        const char *what;
        std::function<void(digest_child *)> act;
        std::string logged;
    } cases[] = {
        {"killed while it is fed",
         [&](digest_child *c) {
             ASSERT_EQ(start_digest_child(c, lib, -1, data.size(), nullptr, 0), 0);
             feed_digest_child(c, data.data(), 1000);
             ::kill(c->pid, SIGKILL);
             feed_digest_child(c, data.data() + 1000, data.size() - 1000);
         },
         "image digest process killed by signal 9\n"},
        {"the feed ends before the image",
         [&](digest_child *c) {
             ASSERT_EQ(start_digest_child(c, lib, -1, data.size() + 1, nullptr, 0), 0);
             feed_digest_child(c, data.data(), data.size());
         },
         "image digest process ended with status 4\n"},
        {"a short answer", [&](digest_child *c) { stand_in(c, std::string(10, 'x'), 0); },
         "image digest process answered 10 of 32 bytes\n"},
        {"no answer", [&](digest_child *c) { stand_in(c, "", 0); },
         "image digest process answered 0 of 32 bytes\n"},
        {"a whole answer and another status",
         [&](digest_child *c) { stand_in(c, std::string(32, 'x'), 3); },
         "image digest process ended with status 3\n"},
        {"the file opened for writing while it was read",
         [&](digest_child *c) {
             const int fd = file_with(folder, data);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(start_digest_child(c, lib, fd, data.size(), nullptr, 0), 0);
             ASSERT_EQ(c->feed, digest_feed::file);
             // A writer's open breaks the lease (without waiting for it, here).
             const int w = ::open((folder + "/input").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
             EXPECT_LT(w, 0);
             EXPECT_EQ(errno, EWOULDBLOCK);
             c->source = fd; // closed below, after the verdict
         },
         "image file opened for writing while it was read\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = kd::log_text().size();
        const std::vector<int> before = open_fds();
        int source = -1;
        {
            digest_child child;
            c.act(&child);
            source = child.source;
            unsigned char out[DIGEST_CHILD_ANSWER_SIZE];
            EXPECT_EQ(finish_digest_child(&child, out), -1);
            EXPECT_EQ(child.pid, -1);
        }
        if (source >= 0)
            ::close(source);
        EXPECT_EQ(kd::log_text().substr(mark), c.logged);
        EXPECT_EQ(open_fds(), before);
        EXPECT_TRUE(no_children());
    }
    close_libcrypto(&lib);
}

// A child that is never finished (the caller failed on the way) is killed and reaped by its
// owner; one that runs is at idle priority.
TEST_F(DigestChild, RunsAtIdlePriorityAndGoesWithItsOwner) {
    libcrypto lib{};
    char fault[160];
    ASSERT_EQ(open_libcrypto(&lib, fault, sizeof fault), 0) << fault;
    const std::vector<int> before = open_fds();
    pid_t pid = -1;
    {
        digest_child child;
        ASSERT_EQ(start_digest_child(&child, lib, -1, 1 << 20, nullptr, 0), 0);
        pid = child.pid;
        feed_digest_child(&child, pattern(100000, 3).data(), 100000);
        // The policy is set by the child itself, before it reads: wait for it (on a loaded
        // machine that may take a while).
        int policy = -1;
        for (int i = 0; i < 30000 && (policy = sched_getscheduler(pid)) != SCHED_IDLE; ++i)
            usleep(1000);
        EXPECT_EQ(policy, SCHED_IDLE);
    }
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(open_fds(), before);
    EXPECT_TRUE(no_children());
    EXPECT_EQ(kd::log_text(), "");
    close_libcrypto(&lib);
}

// ---- the policy's verdict, with the child and without ------------------------------------

std::string plain_image(uint32_t len) {
    return le32(IMAGE_MASK) + le32(0x1234abcd) + le32(len) + pattern(len, len);
}

// The verdict and its log over input fed in uneven chunks, the digest in process or by a child
// fed by copy.
std::pair<int, std::string> verdict(const std::string &input, bool beside) {
    const size_t mark = kd::log_text().size();
    image_trust_guard trust;
    EXPECT_EQ(load_image_trust(&trust.trust), 0);
    EXPECT_NE(trust.trust, nullptr);
    digest_child child;
    begin_image_check(
        trust.trust,
        decode_image_header(reinterpret_cast<const unsigned char *>(input.data())).len);
    if (beside)
        digest_image_beside(trust.trust, &child, -1, nullptr, 0);
    EXPECT_EQ(child.pid > 0, beside);
    const size_t steps[] = {7, 5, 1000, 1, 333, 70000};
    for (size_t at = 0, i = 0; at < input.size(); ++i) {
        const size_t n = std::min(steps[i % 6], input.size() - at);
        feed_image_check(trust.trust, input.data() + at, n);
        at += n;
    }
    const int v = finish_image_check(trust.trust);
    return {v, kd::log_text().substr(mark)};
}

TEST_F(DigestChild, TheVerdictIsTheSameAsInProcess) {
    test_key a;
    install_key("a.pem", a);
    const std::string image = plain_image(150000);
    const std::string block = signature_block_for(image, a);
    std::string tampered = image;
    tampered[100000] ^= 1;
    std::string header_changed = image;
    header_changed[4] ^= 1;
    struct case_ {
        const char *what;
        std::string input;
        int verdict;
    } cases[] = {
        {"signed", image + block, 0},
        {"a byte changed after signing", tampered + block, -1},
        {"the header's checksum field changed", header_changed + block, -1},
        {"the block cut", image + block.substr(0, 90), -1},
        {"bytes after the block", image + block + "x", -1},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        const auto in_process = verdict(c.input, false);
        const auto beside = verdict(c.input, true);
        EXPECT_EQ(in_process.first, c.verdict);
        EXPECT_EQ(beside, in_process);
        EXPECT_TRUE(no_children());
    }
}

// A child whose answer is not the digest of the image (here: fed bytes the image does not
// have) brings a refusal, by the digest's own line.
TEST_F(DigestChild, AWrongAnswerIsARefusal) {
    test_key a;
    install_key("a.pem", a);
    const std::string image = plain_image(5000);
    const std::string input = image + signature_block_for(image, a);
    const size_t mark = kd::log_text().size();
    {
        image_trust_guard trust;
        ASSERT_EQ(load_image_trust(&trust.trust), 0);
        digest_child child;
        begin_image_check(trust.trust, 5000);
        digest_image_beside(trust.trust, &child, -1, nullptr, 0);
        ASSERT_GT(child.pid, 0);
        // One byte into the child's pipe that the image does not have, ahead of the image.
        const char other = 'x';
        ASSERT_EQ(::write(child.data, &other, 1), 1);
        feed_image_check(trust.trust, input.data(), input.size());
        EXPECT_EQ(finish_image_check(trust.trust), -1);
    }
    const std::string logged = kd::log_text().substr(mark);
    EXPECT_EQ(logged.rfind("image digest ", 0), 0u) << logged;
    EXPECT_NE(logged.find(" differs from the signed "), std::string::npos) << logged;
    EXPECT_TRUE(no_children());
}

} // namespace
