// The image's SHA-256 computed beside the upgrader by a child process of its own at idle
// priority (SCHED_IDLE): it runs only in the time the upgrader leaves the CPU to nothing else,
// the time a flash driver sleeps while the chip programs, erases or reads. The upgrader's own
// process stays single-threaded; the child is a fork of it that runs no other program.
//
// The child gets the bytes without a second copy where it can: from a pipe the upgrader reads,
// the upgrader duplicates each part into the child's pipe with tee() before it reads it; from a
// regular file the child reads the same file itself (pread), while a read lease proves that nobody
// opened the file for writing; anything else (a terminal, the flash layer's reader) the upgrader
// copies into the child's pipe, a stage at a time.
//
// The child's answer is the 32 bytes of the digest and its exit status 0. A child that dies, is
// killed, answers short or ends with another status gives no digest: the check refuses the
// image. The child dies with the upgrader (PR_SET_PDEATHSIG) and is killed and reaped by its
// owner on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct libcrypto; // image/libcrypto.h

constexpr size_t DIGEST_CHILD_ANSWER_SIZE = 32;

enum class digest_feed {
    tee,  // the source is a pipe: digest_child_read() tees each part before reading it
    file, // the source is a regular file under a read lease: the child reads it
    copy, // the bytes come through feed_digest_child()
};

// Plain data; pid -1: no child.
struct digest_child {
    pid_t pid = -1;
    digest_feed feed = digest_feed::copy;
    int data = -1;                  // the write end of the child's pipe (tee and copy)
    int answer = -1;                // the read end of the answer's pipe
    int source = -1;                // the descriptor the upgrader reads (tee and file)
    bool broken = false;            // the child's pipe refused a part: no digest
    size_t teed = 0;                // tee: bytes in the child's pipe the upgrader has not read yet
    unsigned char *stage = nullptr; // copy: bytes not yet written
    size_t staged = 0;

    digest_child() = default;
    digest_child(const digest_child &) = delete;
    digest_child &operator=(const digest_child &) = delete;
    ~digest_child();
};

// What the child digests: the first covered bytes of the source, of which the caller has read
// `taken` already (in `head`: handed to the child first for a pipe; for a file the child starts
// where they started). source -1: the bytes come through feed_digest_child() alone. 0, or -1
// when no child could be started (nothing is left open then; the caller digests in process).
int start_digest_child(digest_child *child, const libcrypto &lib, int source, uint64_t covered,
                       const void *head, size_t taken);

// The caller's read of fd: when fd is a tee feed's source, the next part is first duplicated
// into the child's pipe, and the read takes no more than that part. Otherwise a plain read().
ssize_t digest_child_read(digest_child *child, int fd, void *buf, size_t count);

// Bytes of the image for a copy feed, in order from the first after `taken`; nothing else.
void feed_digest_child(digest_child *child, const void *data, size_t count);

// The end of the feed: the child drains what remains at normal priority and answers. 0 with the
// digest in out; -1 when the child gave none (dead, killed, short, other status, a file that
// was opened for writing meanwhile, logged by the caller as the digest it cannot compute). The
// child is reaped either way.
int finish_digest_child(digest_child *child, unsigned char out[DIGEST_CHILD_ANSWER_SIZE]);

// Kills and reaps a child that is still there, closes what is open. Safe to call twice.
void stop_digest_child(digest_child *child);
