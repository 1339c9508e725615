// The kernel double: a simulated machine behind the libc calls that the
// product makes. The test executables link with ld --wrap for open, openat, close,
// read, write, lseek, ioctl, fopen, mount, umount, stat, fstat, fstatat,
// chmod, system, exit, malloc, calloc, realloc, strdup, access, sleep, unlink,
// rmdir, unshare, posix_spawnp, waitpid, syncfs, fstatfs, fstatvfs, dlopen, dlsym, dlerror and
// the product's start_child; every wrapped call that does not touch a simulated path or
// descriptor passes through to the real libc (posix_spawnp and sleep never do).
//
// What it simulates:
//  - virtual text files ("/proc/mtd", "/proc/mounts", anything else);
//  - MTD character devices "/dev/mtdN" backed by a simulated NAND that behaves
//    like nandsim behind mtdchar: erased bytes are 0xFF, a page (or sub-page)
//    is programmed at most once between erases and programming only clears
//    bits, writes must be whole sub-pages at sub-page offsets (else EINVAL;
//    a chip without sub-pages: whole pages), reads of any
//    size work, an uncorrectable ECC error still returns the data and only
//    raises the device's `failed` counter, bad blocks answer MEMGETBADBLOCK
//    with 1 and fail MEMERASE with EIO; MEMSETBADBLOCK marks a block bad;
//  - device directories ("/2ndfile/", "/tmp/nv/", mount points) redirected
//    into a private temporary directory, so the product's literal paths work
//    (also when openat() reaches them from a descriptor of "/" or "/etc");
//    the lock file "/run/upgrader.lock" is there on every machine;
//  - standard input as a script of chunks and errors;
//  - the shell (`system`), mount/umount, stat/chmod of virtual directories,
//    the device numbers of mounted file systems (add_file_system);
//  - exit(), caught by KD_RUN_TO_EXIT;
//  - allocation failure on the Nth allocation made by the product;
//  - a clock that sleep() moves on, devices that appear at a given time, and
//    programs started with posix_spawnp() (recorded, played by a handler).
// "/mnt" and "/dev/oled" are hidden like the other device paths: a test
// provides the mount points it uses.
//
// kd::reset() gives a clean machine; every test starts with it (the fixture
// kd::machine does so). The double itself needs no test framework: built with
// KDOUBLE_WITHOUT_GTEST (the fuzz targets), it leaves the fixture out.
#pragma once

#ifndef KDOUBLE_WITHOUT_GTEST
#include <gtest/gtest.h>
#endif

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <vector>

namespace kd {

// ---- the machine as a whole ---------------------------------------------

// Forgets every device, file, redirect, fault and record.
void reset();

#ifndef KDOUBLE_WITHOUT_GTEST
// A gtest fixture that resets the machine before and after each test.
class machine : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
};
#endif

// ---- virtual files ------------------------------------------------------

// A read-only virtual file with this content (replaces an earlier one).
void set_file(const std::string &path, const std::string &text);
void remove_file(const std::string &path);

// open()/fopen() of exactly this path fail with err (also for devices).
void fail_open(const std::string &path, int err);

// read() of this virtual file fails with err.
void fail_read_file(const std::string &path, int err);

// The count asked for by every read() of this virtual file, in order.
const std::vector<size_t> &file_reads(const std::string &path);

// ---- redirected device directories --------------------------------------

// Makes the device directory (e.g. "/2ndfile/", "/tmp/nv/") exist: paths
// under it are redirected into a fresh host directory, whose path is
// returned. Without this call, the directory does not exist on the machine.
std::string provide_dir(const std::string &device_dir);

// Makes one device file path (e.g. "/tmp/bin.tgz") redirected to a host
// path of its own, which is returned; the file itself is not created.
std::string provide_file(const std::string &device_path);

// The content of a file under a provided directory ("" when missing).
std::string read_text(const std::string &device_path);

// The host path behind "/run/upgrader.lock", which every machine has (in
// its private folder, so test runs never share a lock). A test holds the
// lock with flock() on its own descriptor of this file.
std::string lock_file();

// Convenience for the upgrade log, "/2ndfile/uplog".
std::string log_text();

// ---- simulated NAND / MTD devices ---------------------------------------

struct geometry {
    uint32_t size = 16 * 0x20000;  // total bytes
    uint32_t erase_size = 0x20000; // 128 KiB blocks
    uint32_t write_size = 0x800;   // 2 KiB pages
    uint32_t subpage_size = 0;     // smallest write; 0: the page (nandsim's 2 KiB chip: 512)
};

// Creates "/dev/mtdN" (fully erased) and lists it in "/proc/mtd" as
// mtdN: <size> <erase_size> "name", in index order, after the column header
// "dev:    size   erasesize  name". set_file("/proc/mtd", ...) overrides the
// generated text. Without devices and without set_file, "/proc/mtd" does not
// exist. A device opened O_RDONLY refuses write() (EBADF) and MEMERASE
// (EPERM), as mtdchar does; one opened O_WRONLY refuses read() (EBADF), as
// the VFS does. stat() shows "/dev/mtdN" as the character device
// 90:2N and "/dev/mtdblockN" as the block device 31:N, as udev/mdev make them.
void add_mtd(int index, const std::string &name, geometry g = {});

// Raw contents of the device (what a chip dump would show). Tests may read
// it and, through program(), prepare contents.
const std::vector<uint8_t> &flash(int index);

// Programs bytes like a writer that ignores the page rules would: ANDs them
// into the flash (no erase).
void program(int index, uint32_t offset, const void *data, size_t len);

// Erases one block (0xFF) without counting it as a device erase.
void erase_raw(int index, uint32_t block);

void mark_bad(int index, uint32_t block);
bool is_bad(int index, uint32_t block);

// Counters of device traffic.
uint32_t erase_count(int index, uint32_t block); // successful MEMERASE
uint32_t write_calls(int index);                 // write() calls on the device
uint32_t read_calls(int index);                  // read() calls on the device
uint32_t block_reads(int index, uint32_t block); // read() calls touching the block
// Programs of a page (sub-page) that was already programmed since its last
// erase (the chip ANDs the bits; a correct writer never does this).
uint32_t program_violations(int index);
// The device's running ECC counters (what ECCGETSTATS reports).
uint32_t ecc_failed(int index);
uint32_t ecc_corrected(int index);

// ---- scripted faults on a device (times: how often, -1 = always) --------

// MEMERASE of the block fails with err; the block is left as it was.
void fault_erase(int index, uint32_t block, int times = -1, int err = EIO);

// write() into the block fails with err; nothing is programmed (also not
// the other blocks the same call covers).
void fault_write(int index, uint32_t block, int times = -1, int err = EIO);

// The nth write() into the block that gets past its faults (counted from
// now, 1 = next) reports success but one bit does not stick, so the
// read-back differs. A later call for the same block replaces this one.
void fault_weak_program(int index, uint32_t block, int nth = 1);

// read() covering the block fails with err.
void fault_read(int index, uint32_t block, int times = -1, int err = EIO);

// read() covering the block returns the data but raises the device's ECC
// `failed` (uncorrectable) or `corrected` counter by one.
void fault_ecc_failed(int index, uint32_t block, int times = -1);
void fault_ecc_corrected(int index, uint32_t block, int times = -1);

// ECCGETSTATS fails with err from the (after + 1)th call on.
void fault_eccgetstats(int index, int after = 0, int err = EIO);

// MEMGETBADBLOCK answers -1 with err for every block (e.g. EOPNOTSUPP).
void fault_badblock_query(int index, int err);

// A dip of the supply, as the lab's power-cut emulator makes it: from now
// on every page a write() programs (one starting on a page boundary) and
// every block a MEMERASE erases is one operation, counted from 1; those
// 1 to length fail with EIO and do nothing, and again from every every-th
// on (every + 1 to every + length, ...; 0: the one dip). A write() stops at
// the page that fails, the pages before it programmed. Reads and marks are
// not operations and work throughout. length 0 ends the dips.
void fault_dip(int index, uint32_t length, uint32_t every = 0);
uint32_t dip_ops(int index);    // operations counted since fault_dip
uint32_t dip_failed(int index); // of those, failed

// MEMSETBADBLOCK (which otherwise marks the block bad, as the kernel's bad
// block table does: later queries answer 1) fails with err for every block.
void fault_markbad(int index, int err);
// Blocks marked bad through MEMSETBADBLOCK.
uint32_t mark_calls(int index);

// The nth lseek() on the device (counted from now, 1 = next) fails with err.
void fault_seek(int index, int nth, int err = EIO);

// MEMGETINFO on the device fails with err.
void fault_memgetinfo(int index, int err = EIO);

// close() of the device's descriptor fails with err (the descriptor is
// released all the same, as Linux does).
void fault_close(int index, int err = EIO);

// ---- other character devices (e.g. a display) --------------------------

// A device file at this path: open() works (read gives 0 bytes), write() is
// recorded, ioctl() is recorded with a copy of the first arg_bytes bytes its
// pointer argument points to, and returns 0.
struct ioctl_call {
    unsigned long request;
    std::vector<uint8_t> arg;
};
void add_device(const std::string &path, size_t arg_bytes = 0);
const std::vector<ioctl_call> &device_ioctls(const std::string &path);
std::string device_written(const std::string &path);

// ---- mounts, directories and modes --------------------------------------

struct mount_call {
    std::string source, target, filesystem;
    unsigned long flags;
    bool data_null;
};
const std::vector<mount_call> &mount_calls();
const std::vector<std::string> &umount_calls();

// The nth mount() / umount() from now (1 = next; -1 = every one) fails with err.
void fault_mount(int nth, int err);
void fault_umount(int nth, int err);

// unshare() changes nothing: it records its flags and returns 0, or fails
// with err once fail_unshare() is set.
const std::vector<int> &unshare_calls();
void fail_unshare(int err);

// A bind mount remounted with MS_NOSYMFOLLOW (which mount() records and
// passes) marks the host folder behind its target: fstatvfs() of a
// descriptor of that folder then shows the flag (0x2000), as Linux 5.10
// and later do. After kernel_without_nosymfollow() the flag is taken and
// not shown, as older kernels do.
void kernel_without_nosymfollow();

// A virtual directory with this mode, for stat() and chmod().
void add_dir(const std::string &path, unsigned mode);
unsigned dir_mode(const std::string &path);
void fault_chmod(const std::string &path, int err);

// The host directory (one that provide_dir() returned, or a folder below
// one) is the root of a mounted file system on the device dev, for example
// makedev(31, N), the st_rdev stat() shows for "/dev/mtdblockN": stat(),
// fstat() and fstatat() show st_dev = dev for it and for everything below
// it, down to the root of another such file system (a mount below it).
// Everything else shows the host's own st_dev.
void add_file_system(const std::string &host_dir, dev_t dev);

// fstatfs() and fstatvfs() of a descriptor of the host directory (the root
// of a file system added with add_file_system) show jffs2 (f_type 0x72b6)
// with free_bytes free, in 4 KiB blocks; elsewhere they show the host's.
void add_jffs2_room(const std::string &host_dir, uint64_t free_bytes);

// syncfs() writes nothing out: it records the host folder its descriptor
// stands for and returns 0, or fails with err once fail_syncfs() is set.
const std::vector<std::string> &syncfs_calls();
void fail_syncfs(int err);

// ---- the shell ----------------------------------------------------------

// Every command line given to system(), in order. Commands are recorded and
// not run; system() returns the scripted status (default 0).
const std::vector<std::string> &system_calls();
void system_status(int status);
// Once set, system() calls the handler in the command's place (still
// recorded) and returns its result, a wait status.
void on_system(std::function<int(const std::string &command)> handler);

// ---- time, existence tests and spawned programs --------------------------

// sleep() does not sleep: it moves the machine's clock on by its argument
// and returns 0. The clock starts at 0 seconds.
unsigned clock_seconds();
// Every sleep() call's argument, in order.
const std::vector<unsigned> &sleeps();

// A device as add_device() makes it, there once the clock has reached
// seconds (0: at once); until then open(), stat() and access() miss it.
void add_device_after(unsigned seconds, const std::string &path, size_t arg_bytes = 0);

// Every access() call: the path and the clock at that moment, in order.
// Simulated paths exist as they do for stat(); redirected paths are tested
// on the host; other hidden paths do not exist.
struct access_call {
    std::string path;
    unsigned clock;
};
const std::vector<access_call> &access_calls();

// posix_spawnp() runs no program. It records the argument vector and calls
// the handler (when set) in its place, which may look at and change the
// redirected directories and returns the program's exit status (default 0);
// waitpid() on the process id handed out reports that status.
const std::vector<std::vector<std::string>> &spawn_calls();
void on_spawn(std::function<int(const std::vector<std::string> &argv)> handler);
// posix_spawnp() fails with err and starts nothing (still recorded).
void fail_spawn(int err);
// start_child() (process/child.h) is played the same way: recorded in
// spawn_calls(), the handler called in the child's place, fail_spawn()
// honoured. While the handler runs, these are the plan's standard input and
// output (descriptors of the product, -1 when not set) and the descriptors
// it keeps for the child.
int child_input();
int child_output();
const std::vector<int> &child_kept();
// The plan's writable folder ("" when not set) and its descriptor (-1).
const std::string &child_writable();
int child_writable_fd();

// unlink() of a redirected path removes the host file, rmdir() the host
// folder; simulated paths refuse (EPERM) and other hidden paths do not
// exist (ENOENT).

// Every open() call: the path and the flags, in order.
struct open_call {
    std::string path;
    int flags;
};
const std::vector<open_call> &open_calls();

// ---- standard input -----------------------------------------------------

struct chunk {
    std::string data; // delivered by one read() (cut to the read's size)
    int err = 0;      // when non-zero: that read() returns -1 with this errno
};
// Once set, read() on descriptor 0 delivers these chunks in order, then 0
// (end of input), and fstat() of descriptor 0 shows a character device. Without a script, standard
// input is empty. A chunk longer than the read's size is delivered over several reads.
void stdin_script(const std::vector<chunk> &chunks);
// Bytes of the script that were not read.
size_t stdin_left();

// ---- exit ---------------------------------------------------------------

// Runs the statement; an exit() inside it returns here. Evaluates to the
// exit status, or to -1000 when the statement returned without exiting.
// Whatever the statement owns must be released before it calls exit()
// (the return jumps over destructors). Outside run_to_exit, exit() is real.
int run_to_exit(void (*body)(void *), void *context);
template <class F> int run_to_exit(F &&body) {
    using body_type = std::remove_reference_t<F>;
    return run_to_exit([](void *f) { (*static_cast<body_type *>(f))(); },
                       const_cast<void *>(static_cast<const void *>(&body)));
}
#define KD_RUN_TO_EXIT(stmt) ::kd::run_to_exit([&] { stmt; })

// ---- the dynamic loader -------------------------------------------------

// dlopen() is recorded (the name and the flags) and passes through to the real loader, unless
// a library of that name is made unloadable: then it returns null and dlerror() tells the
// reason once. A hidden symbol is one dlsym() does not find in any library.
struct dlopen_call {
    std::string name;
    int flags;
};
const std::vector<dlopen_call> &dlopen_calls();
void fail_dlopen(const std::string &name, const std::string &reason);
void hide_symbol(const std::string &name);

// ---- allocation ---------------------------------------------------------

// The nth malloc/calloc/realloc/strdup made by code linked into the test
// (1 = next) returns null with ENOMEM. 0 disarms.
void fail_alloc(int nth);

// Allocations made through the wrapped calls since the last reset.
uint32_t alloc_calls();

// Simulated descriptors (devices, virtual files, directories) still open.
uint32_t open_descriptors();

} // namespace kd
