// The kernel double: see kdouble.h. Everything here runs inside the wraps of
// libc, so it never calls a wrapped symbol by its plain name: it uses the
// __real_ versions, or C++ containers (operator new is not wrapped).
#include "kdouble/kdouble.h"

#include "process/child.h"

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
// With the linker's --wrap option a call to open() goes to __wrap_open(), and __real_open() names
// the libc function. A symbol wrapped below needs its declaration here only if the wrap also
// passes calls on.
void *__real_dlopen(const char *name, int flags);
void *__real_dlsym(void *handle, const char *name);
char *__real_dlerror();
int __real_open(const char *path, int flags, ...);
int __real_openat(int dirfd, const char *path, int flags, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void *buf, size_t count);
ssize_t __real_write(int fd, const void *buf, size_t count);
off_t __real_lseek(int fd, off_t offset, int whence);
int __real_ioctl(int fd, unsigned long request, ...);
FILE *__real_fopen(const char *path, const char *mode);
int __real_mount(const char *source, const char *target, const char *filesystem,
                 unsigned long flags, const void *data);
int __real_umount(const char *target);
int __real_stat(const char *path, struct stat *st);
int __real_fstat(int fd, struct stat *st);
int __real_fstatat(int dirfd, const char *path, struct stat *st, int flags);
int __real_chmod(const char *path, mode_t mode);
int __real_system(const char *command);
[[noreturn]] void __real_exit(int status);
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);
char *__real_strdup(const char *text);
int __real_access(const char *path, int mode);
unsigned __real_sleep(unsigned seconds);
int __real_unlink(const char *path);
int __real_rmdir(const char *path);
pid_t __real_waitpid(pid_t pid, int *status, int options);
int __real_fstatfs(int fd, struct statfs *buf);
int __real_fstatvfs(int fd, struct statvfs *buf);
}

namespace kd {
namespace {

// A fault that fires a number of times (-1: for ever).
struct fault {
    int times = 0;
    int err = 0;
    // Uses up one firing per call: with times = 2 it answers true, true, then false. Call it only
    // for an operation the fault is meant to hit.
    bool fire() {
        if (times == 0)
            return false;
        if (times > 0)
            --times;
        return true;
    }
};

// One simulated chip. add_mtd() sizes the vectors from the geometry; data is indexed by byte, the
// others by sub-page or block. Wraps find it by index on each call, so descriptors hold no pointer
// to it.
struct nand {
    geometry g;
    std::string name;
    std::vector<uint8_t> data;
    std::vector<uint8_t> page_programmed; // per sub-page: programmed since its last erase
    std::vector<uint8_t> bad;             // per block
    std::vector<uint32_t> erases;         // per block: successful MEMERASE
    std::vector<uint32_t> reads_of_block; // per block: read() calls touching it
    // violations counts sub-pages programmed again without an erase between. Such a write still
    // succeeds; only the counter tells.
    uint32_t writes = 0, reads = 0, violations = 0;
    mtd_ecc_stats ecc{};
    // faults
    std::map<uint32_t, fault> erase_faults, write_faults, read_faults, ecc_failed, ecc_corrected;
    std::map<uint32_t, int> weak_program; // block -> writes into it until the weak one (1 = next)
    // eccstats_after is compared with the running count of calls; -1 means that no fault is set.
    int eccstats_after = -1, eccstats_err = 0;
    uint32_t eccstats_calls = 0;
    int badblock_err = 0;
    int markbad_err = 0;
    uint32_t marks = 0;
    // seek_nth counts down with each seek, and the one that brings it to 0 fails. At 0 no fault is
    // pending.
    int seek_nth = 0, seek_err = 0;
    int memgetinfo_err = 0;
    int close_err = 0;
    // a dip of the supply: operations counted since fault_dip
    uint32_t dip_length = 0, dip_every = 0, dip_ops = 0, dip_failed = 0;
};

enum class vkind { file, mtd, dir, device };

// What stands behind a descriptor that the double handed out itself. The number belongs to a real
// descriptor on /dev/null, and the map from number to vfd in the state decides which calls are
// simulated.
struct vfd {
    vkind kind;
    std::string path;
    std::string content; // file: snapshot taken at open
    int index = -1;      // mtd: device index
    int64_t pos = 0;
    bool writable = false;
    bool readable = true; // false for an mtd opened O_WRONLY
};

// arg_bytes says how many bytes of an ioctl argument are recorded. The double cannot learn that
// from the request, so the test names it in add_device().
struct device_state {
    size_t arg_bytes = 0;
    std::vector<ioctl_call> ioctls;
    std::string written;
};

// All that a test sets up or observes, in one object, so that reset() can replace it by a fresh
// one. A new member with a suitable initial value is thereby reset as well; plain flags outside it
// need their own line there.
struct state {
    std::map<std::string, std::string> files;
    std::map<std::string, int> open_faults;
    std::map<std::string, int> read_file_faults;
    std::map<std::string, std::vector<size_t>> file_reads;
    std::map<std::string, std::string> redirects; // device dir (ends in '/') -> host dir
    std::map<int, nand> mtds;
    std::map<int, vfd> fds;
    std::vector<mount_call> mounts;
    std::vector<std::string> umounts;
    // A positive count fails the nth call from now, once; a negative one fails all calls; 0 fails
    // none.
    int mount_nth = 0, mount_err = 0, umount_nth = 0, umount_err = 0;
    std::vector<int> unshares;
    int unshare_err = 0;
    std::set<std::string> no_symlinks; // host folders of mounts with MS_NOSYMFOLLOW
    bool old_kernel = false;
    std::map<std::string, unsigned> dirs;
    std::map<std::string, int> chmod_faults;
    std::map<std::string, dev_t> file_systems;   // canonical host directory -> st_dev
    std::map<std::string, uint64_t> jffs2_rooms; // canonical host directory -> free bytes
    std::map<std::string, device_state> devices;
    std::vector<std::string> commands;
    int command_status = 0;
    std::function<int(const std::string &)> command_handler;
    std::vector<chunk> input;
    size_t input_chunk = 0, input_offset = 0;
    uint32_t allocs = 0;
    uint32_t alloc_fail_at = 0; // allocation number that fails; 0: none
    std::string root;           // private host directory of this run
    uint32_t temp_serial = 0;
    // time, existence tests, spawned programs
    unsigned clock = 0;
    std::vector<unsigned> sleeps;
    // at is a point on the simulated clock, not a delay.
    struct later_device {
        unsigned at;
        std::string path;
        size_t arg_bytes;
    };
    std::vector<later_device> later_devices;
    std::vector<access_call> accesses;
    std::vector<open_call> opens;
    std::vector<std::vector<std::string>> spawns;
    std::function<int(const std::vector<std::string> &)> spawn_handler;
    int spawn_err = 0;
    // An entry lives from the spawn until waitpid() collects it.
    std::map<pid_t, int> children;           // pid handed out -> its wait status
    int child_input = -1, child_output = -1; // of the start_child() being played
    std::vector<int> child_kept;
    std::string child_writable; // of the start_child() being played
    int child_writable_fd = -1;
    std::vector<std::string> syncs; // host folders given to syncfs()
    int syncfs_err = 0;
    pid_t next_child = 0x7ff00000; // above every pid_max: never a real process
    // the dynamic loader
    std::vector<dlopen_call> dlopens;
    std::map<std::string, std::string> dlopen_faults; // name -> reason
    std::vector<std::string> hidden_symbols;
    std::string dl_fault; // what dlerror() tells next; empty: the real loader's words
};

// Returns the same object for the whole run. reset() assigns into it, so references taken from
// here stay valid, but those to its members' elements do not.
state &st() {
    static state *s = new state; // never destroyed: wraps may run during exit
    return *s;
}

// Plain flags, read before the state exists: the dynamic loader's wraps pass straight through
// until a test asks for a fault.
bool symbols_hidden = false;
bool dl_fault_told = false;

// Exit capture.
jmp_buf *exit_target = nullptr;
// Carries the status across the longjmp, whose own value is fixed at 1. Passing the status itself
// would make exit(0) and exit(1) look the same to setjmp.
int exit_status = 0;

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The upgrader's lock file: the machine's "/run" always has room for it, in
// the run's private folder (never the host's "/tmp", which other test runs
// share).
constexpr const char *LOCK_PATH = "/run/upgrader.lock";

const std::string &root_dir();

// Paths of the simulated machine that must never fall through to the host.
bool hidden(const std::string &path) {
    static const char *const PREFIXES[] = {"/2ndfile",  "/tmp/nv",   "/tmp/bin.tgz",
                                           "/dev/mtd",  "/proc/mtd", "/proc/mounts",
                                           "/dev/oled", "/mnt",      "/etc/upgrader"};
    if (path == LOCK_PATH)
        return true;
    // Compared as plain text beginnings, so "/dev/mtd" covers "/dev/mtdblock2" too. Callers ask
    // this only after the simulated and redirected paths have been tried; what is left answers
    // ENOENT.
    for (const char *p : PREFIXES)
        if (starts_with(path, p))
            return true;
    return false;
}

// The host path behind a redirected device path, or "" when not redirected.
std::string redirected(const std::string &path) {
    const std::string *best_key = nullptr;
    const std::string *best_dir = nullptr;
    // The longest matching key wins, so a folder redirected inside another redirected folder takes
    // precedence. A folder's key ends in '/', and the second test lets the bare folder name match
    // as well.
    for (const auto &[key, dir] : st().redirects) {
        bool match = starts_with(path, key) || path + "/" == key;
        if (match && (best_key == nullptr || key.size() > best_key->size())) {
            best_key = &key;
            best_dir = &dir;
        }
    }
    // The lock file has a place in the run's folder without any setup, but a redirect that covers
    // its path comes first.
    if (best_key == nullptr)
        return path == LOCK_PATH ? root_dir() + "/upgrader.lock" : "";
    // The path is the key itself or the folder without its slash, so nothing remains to append.
    if (path.size() <= best_key->size())
        return *best_dir;
    // The key's length includes its closing slash, which is why one is put back: with "/2ndfile/"
    // on R/d1, "/2ndfile/uplog" becomes "R/d1/uplog".
    return *best_dir + "/" + path.substr(best_key->size());
}

// The host path an open descriptor stands for ("" when unknown).
std::string path_of_fd(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink() adds no closing zero, so the string is built from the returned length.
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// st_dev of the file system added for the host path (its innermost root),
// over what the host reported.
void show_file_system(const std::string &host_path, struct stat *out) {
    const std::string *best = nullptr;
    dev_t dev = 0;
    for (const auto &[root, d] : st().file_systems) {
        // The slash keeps neighbours apart: a root "/a/b" covers "/a/b/c" but not "/a/bc". Roots
        // are stored in canonical form, so host_path has to be free of links and dots to match.
        bool below = host_path == root || starts_with(host_path, root + "/");
        if (below && (best == nullptr || root.size() > best->size())) {
            best = &root;
            dev = d;
        }
    }
    // Without a matching root the host's own st_dev stays.
    if (best != nullptr)
        out->st_dev = dev;
}

const std::string &root_dir() {
    state &s = st();
    // Created at first use, so a test that needs no host files leaves none behind. reset() removes
    // the folder and the next use makes a new one.
    if (s.root.empty()) {
        // An empty TMPDIR counts as unset; otherwise the folder would be made in the root
        // directory.
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kdouble.XXXXXX";
        // mkdtemp() writes the chosen name over the X's, so it needs a buffer of its own with a
        // closing zero.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            perror("kdouble: mkdtemp");
            abort();
        }
        s.root = buf.data();
    }
    return s.root;
}

void remove_root() {
    state &s = st();
    if (!s.root.empty()) {
        // The error code form does not throw. Clearing root afterwards makes root_dir() create a
        // new folder instead of naming a removed one.
        std::error_code ec;
        std::filesystem::remove_all(s.root, ec);
        s.root.clear();
    }
}

// prefix + "N" -> N, else -1 ("/dev/mtd": the character devices).
int mtd_index_of(const std::string &path, const char *prefix = "/dev/mtd") {
    // The whole rest of the path must be digits: "/dev/mtd3" gives 3, while "/dev/mtd",
    // "/dev/mtd3ro" and "/dev/mtdblock3" give -1. With the prefix "/dev/mtdblock" the last one
    // gives 3.
    const char *p = path.c_str();
    size_t skip = strlen(prefix);
    if (strncmp(p, prefix, skip) != 0)
        return -1;
    p += skip;
    if (*p < '0' || *p > '9')
        return -1;
    int n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        n = n * 10 + (*p - '0');
    return *p == '\0' ? n : -1;
}

// Written in the layout of Linux's /proc/mtd, sizes in hex without a prefix. Eight blocks of
// 0x4000 give: mtd0: 00020000 00004000 "firmware". The map's order lists devices by rising index.
std::string proc_mtd_text() {
    std::string text = "dev:    size   erasesize  name\n";
    for (const auto &[index, n] : st().mtds) {
        char line[160];
        snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", index, n.g.size, n.g.erase_size,
                 n.name.c_str());
        text += line;
    }
    return text;
}

// The content of a virtual text file, or false when there is none.
bool virtual_file(const std::string &path, std::string *content) {
    state &s = st();
    // A text given by set_file() comes before the generated one, so a test can present a malformed
    // or empty partition list while devices exist.
    auto it = s.files.find(path);
    if (it != s.files.end()) {
        *content = it->second;
        return true;
    }
    // With no devices there is no such file. The callers then find the path hidden and answer
    // ENOENT.
    if (path == "/proc/mtd" && !s.mtds.empty()) {
        *content = proc_mtd_text();
        return true;
    }
    return false;
}

// Opening /dev/null makes the kernel set a number aside. A simulated descriptor can then never
// share its number with a real one opened later, as long as this one stays open.
int reserve_fd() {
    int fd = __real_open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("kdouble: /dev/null");
        abort();
    }
    return fd;
}

int add_vfd(vfd v) {
    int fd = reserve_fd();
    st().fds[fd] = std::move(v);
    return fd;
}

// Returns null for descriptors that the double did not make; the wraps hand those to libc. The
// pointer holds until the entry is erased, since a map does not move its elements.
vfd *find_vfd(int fd) {
    auto it = st().fds.find(fd);
    return it == st().fds.end() ? nullptr : &it->second;
}

// A missing device here is a mistake in the test, so it ends the run loudly instead of returning
// an error that the product might handle.
nand &device(int index) {
    auto it = st().mtds.find(index);
    if (it == st().mtds.end()) {
        fprintf(stderr, "kdouble: no simulated /dev/mtd%d\n", index);
        abort();
    }
    return it->second;
}

// Lets a wrap set errno and return in one statement. The -1 converts to the signed return types
// used here.
int fail(int err) {
    errno = err;
    return -1;
}

// A block-indexed fault covering [from, to).
bool fire_range(std::map<uint32_t, fault> &faults, const nand &n, uint64_t from, uint64_t to,
                int *err) {
    if (from >= to)
        return false;
    // to is exclusive, hence the - 1: with blocks of 0x4000, the range 0x3E00 to 0x4200 touches
    // blocks 0 and 1. The lowest block with a live fault fires and the search stops, so one
    // operation uses up one firing at most.
    for (uint64_t b = from / n.g.erase_size; b <= (to - 1) / n.g.erase_size; ++b) {
        auto it = faults.find(static_cast<uint32_t>(b));
        if (it != faults.end() && it->second.fire()) {
            if (err != nullptr)
                *err = it->second.err;
            return true;
        }
    }
    return false;
}

// Counts one operation of a dip (a page programmed, a block erased): true
// when it falls in the dip and fails.
bool dipped(nand &n) {
    if (n.dip_length == 0)
        return false;
    // Operations count from 1. With length 2 and every 5, numbers 1 and 2 fail, 3 to 5 pass, 6 and
    // 7 fail again. With every 0 the dip does not come back after number 2.
    const uint32_t k = ++n.dip_ops;
    const uint32_t phase = n.dip_every != 0 ? (k - 1) % n.dip_every : k - 1;
    if (phase >= n.dip_length)
        return false;
    ++n.dip_failed;
    return true;
}

ssize_t mtd_read(vfd &v, void *buf, size_t count) {
    nand &n = device(v.index);
    if (!v.readable)
        return fail(EBADF);
    // Counted before the end of the device is looked at, so a read that returns 0 there counts
    // too; one refused for its access mode does not.
    ++n.reads;
    uint64_t size = n.g.size;
    if (static_cast<uint64_t>(v.pos) >= size)
        return 0;
    uint64_t len = count;
    // A read across the end is cut short, as on a file.
    if (v.pos + len > size)
        len = size - v.pos;
    if (len == 0)
        return 0;
    uint64_t from = v.pos, to = v.pos + len;
    // Counts the attempt: blocks touched by a read that fails below are included.
    for (uint64_t b = from / n.g.erase_size; b <= (to - 1) / n.g.erase_size; ++b)
        ++n.reads_of_block[b];
    int err = 0;
    // A failing read leaves both the buffer and the position alone, so the caller can try the same
    // place again.
    if (fire_range(n.read_faults, n, from, to, &err))
        return fail(err);
    memcpy(buf, n.data.data() + from, len);
    // mtdchar hands out the data of an uncorrectable read all the same; only
    // the device's counters tell.
    if (fire_range(n.ecc_failed, n, from, to, nullptr))
        ++n.ecc.failed;
    if (fire_range(n.ecc_corrected, n, from, to, nullptr))
        ++n.ecc.corrected;
    // An uncorrectable read still moves the position and reports full length. Code that wants to
    // notice it has to compare ECCGETSTATS before and after.
    v.pos += static_cast<int64_t>(len);
    return static_cast<ssize_t>(len);
}

// Programming can only turn ones into zeros, as in NAND: 0x3C over 0xF0 leaves 0x30. Data comes
// out as written only where the flash was erased to 0xFF. The caller checks the range.
void program_bytes(nand &n, uint64_t offset, const uint8_t *src, size_t len) {
    for (size_t i = 0; i < len; ++i)
        n.data[offset + i] &= src[i];
}

ssize_t mtd_write(vfd &v, const void *buf, size_t count) {
    nand &n = device(v.index);
    if (!v.writable)
        return fail(EBADF);
    ++n.writes;
    uint64_t size = n.g.size;
    // Seeking to exactly the end is allowed, and writing there reports a full device. Further out
    // the position cannot get.
    if (static_cast<uint64_t>(v.pos) == size)
        return fail(ENOSPC);
    uint64_t len = count;
    if (v.pos + len > size)
        len = size - v.pos;
    if (len == 0)
        return 0;
    uint64_t from = v.pos, to = v.pos + len;
    // Checked after the cut at the device's end. Both start and length must be whole sub-pages, or
    // nothing is written.
    const uint32_t unit = n.g.subpage_size;
    if (from % unit != 0 || len % unit != 0)
        return fail(EINVAL);
    int err = 0;
    // A scripted write fault strikes before anything is programmed, unlike the dip below, which
    // can leave part of the data in flash.
    if (fire_range(n.write_faults, n, from, to, &err))
        return fail(err);
    // A dip fails the page it falls on; the pages before it are programmed,
    // as the driver stops at the first page that fails. A write that starts
    // inside a page counts as no operation.
    if (n.dip_length > 0 && from % n.g.write_size == 0) {
        for (uint64_t page = from; page < to; page += n.g.write_size) {
            if (dipped(n)) {
                // Shortens the write to the pages before the failing one. For three pages with the
                // second in the dip, one page is programmed and the call still returns EIO.
                to = page;
                err = EIO;
                break;
            }
        }
        if (to == from)
            return fail(err);
    }
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    // Uses the shortened end, so pages that a dip kept from being programmed are not marked and
    // cause no violation when written later.
    for (uint64_t page = from / unit; page < to / unit; ++page) {
        if (n.page_programmed[page])
            ++n.violations;
        n.page_programmed[page] = 1;
    }
    program_bytes(n, from, src, to - from);
    // Runs after the data is in flash, since it spoils what was just written.
    for (uint64_t b = from / n.g.erase_size; b <= (to - 1) / n.g.erase_size; ++b) {
        auto it = n.weak_program.find(static_cast<uint32_t>(b));
        // One count per write that touches the block. An nth of 1 reaches 0 here at once and
        // spoils this write; with 3, two more writes stay whole first.
        if (it == n.weak_program.end() || --it->second > 0)
            continue;
        n.weak_program.erase(it);
        // One bit of the written part of this block does not stick: a bit
        // that should have been cleared stays set (or, when nothing was to be
        // cleared, one drops).
        uint64_t lo = std::max<uint64_t>(from, b * n.g.erase_size);
        uint64_t hi = std::min<uint64_t>(to, (b + 1) * n.g.erase_size);
        bool done = false;
        for (uint64_t o = lo; o < hi && !done; ++o) {
            uint8_t want = src[o - from];
            if (want != 0xFF) {
                // For want = 0xF0 the bits to clear are 0x0F, and and-ing that with its negative
                // keeps the lowest, 0x01. Setting it again leaves 0xF1 in flash. The write still
                // reports success, so only reading back reveals it.
                unsigned cleared = ~want & 0xFFu;
                n.data[o] |= static_cast<uint8_t>(cleared & (0u - cleared));
                done = true;
            }
        }
        if (!done)
            n.data[lo] &= 0xFE;
    }
    // A dip reports the failure without moving the position, although earlier pages are already
    // programmed. Writing them again without an erase counts as a violation.
    if (err != 0)
        return fail(err);
    v.pos += static_cast<int64_t>(len);
    return static_cast<ssize_t>(len);
}

int mtd_ioctl(vfd &v, unsigned long request, void *arg) {
    nand &n = device(v.index);
    switch (request) {
    case MEMGETINFO: {
        if (n.memgetinfo_err != 0)
            return fail(n.memgetinfo_err);
        mtd_info_user info{};
        info.type = MTD_NANDFLASH;
        info.flags = MTD_CAP_NANDFLASH;
        info.size = n.g.size;
        info.erasesize = n.g.erase_size;
        info.writesize = n.g.write_size;
        // 16 spare bytes for a 512-byte page, 64 for one of 2048.
        info.oobsize = n.g.write_size / 32;
        // The argument is an untyped pointer; copying whole structures in and out avoids relying
        // on its alignment.
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case ECCGETSTATS: {
        ++n.eccstats_calls;
        // Calls up to the threshold succeed, and those after it keep failing.
        if (n.eccstats_after >= 0 && n.eccstats_calls > static_cast<uint32_t>(n.eccstats_after))
            return fail(n.eccstats_err);
        mtd_ecc_stats stats = n.ecc;
        stats.badblocks = 0;
        // Counted afresh from the block marks, so blocks marked by a test and by MEMSETBADBLOCK
        // both show.
        for (uint8_t b : n.bad)
            stats.badblocks += b;
        memcpy(arg, &stats, sizeof stats);
        return 0;
    }
    case MEMGETBADBLOCK: {
        if (n.badblock_err != 0)
            return fail(n.badblock_err);
        loff_t offset;
        memcpy(&offset, arg, sizeof offset);
        if (offset < 0 || offset >= static_cast<loff_t>(n.g.size))
            return fail(EINVAL);
        // As in Linux, the answer is the return value: 1 for bad, 0 for good, -1 for a failed
        // query. Callers must not take any nonzero value for an error.
        return n.bad[offset / n.g.erase_size] ? 1 : 0;
    }
    case MEMSETBADBLOCK: {
        // mtdchar wants a writable descriptor; the block's bad-block table
        // entry is what later queries see.
        if (!v.writable)
            return fail(EPERM);
        loff_t offset;
        memcpy(&offset, arg, sizeof offset);
        if (offset < 0 || offset >= static_cast<loff_t>(n.g.size))
            return fail(EINVAL);
        if (n.markbad_err != 0)
            return fail(n.markbad_err);
        // Only the mark changes. The block's data stays readable, while MEMERASE refuses it from
        // now on.
        n.bad[offset / n.g.erase_size] = 1;
        ++n.marks;
        return 0;
    }
    case MEMERASE: {
        if (!v.writable)
            return fail(EPERM);
        erase_info_user e;
        memcpy(&e, arg, sizeof e);
        uint64_t start = e.start, len = e.length;
        // start is known to be below the size before it is subtracted, so the unsigned difference
        // cannot wrap.
        if (start >= n.g.size || len > n.g.size - start)
            return fail(EINVAL);
        if (start % n.g.erase_size != 0 || len % n.g.erase_size != 0)
            return fail(EINVAL);
        // Blocks are erased one after another. When one fails, those before it stay erased and
        // counted, and those behind it keep their data. The dip counts a block before its bad mark
        // is looked at.
        for (uint64_t b = start / n.g.erase_size; b < (start + len) / n.g.erase_size; ++b) {
            if (dipped(n))
                return fail(EIO);
            if (n.bad[b])
                return fail(EIO);
            auto it = n.erase_faults.find(static_cast<uint32_t>(b));
            if (it != n.erase_faults.end() && it->second.fire())
                return fail(it->second.err);
            // erase_raw() does the work without counting, so the count below holds successful
            // MEMERASE blocks only.
            erase_raw(v.index, static_cast<uint32_t>(b));
            ++n.erases[b];
        }
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int64_t mtd_lseek(vfd &v, off_t offset, int whence) {
    nand &n = device(v.index);
    // The fault is spent when it fires. The position keeps its old value, as the failure comes
    // before any change.
    if (n.seek_nth > 0 && --n.seek_nth == 0)
        return fail(n.seek_err);
    int64_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = v.pos;
        break;
    case SEEK_END:
        base = n.g.size;
        break;
    default:
        return fail(EINVAL);
    }
    int64_t target = base + static_cast<int64_t>(offset);
    // The end itself is a valid target: a read there returns 0 and a write ENOSPC. Positions
    // therefore stay within 0 and the size, which the read and write code rely on.
    if (target < 0 || target > static_cast<int64_t>(n.g.size))
        return fail(EINVAL);
    v.pos = target;
    return target;
}

// Mode argument of open, when it has one.
mode_t open_mode(int flags, va_list args) {
    // The caller passes a mode only with these flags, and reading an argument that was not passed
    // is undefined. O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY, so
    // all of them must be compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(args, unsigned));
    return 0;
}

bool is_write_mode(const char *mode) {
    // "r+" counts as writing too.
    return strpbrk(mode, "wa+") != nullptr;
}

bool take_alloc() {
    state &s = st();
    // The failing call is counted as well, so numbers match between a run that only counts and one
    // that fails. The fault disarms itself: later allocations succeed and the product's recovery
    // can be watched.
    ++s.allocs;
    if (s.alloc_fail_at != 0 && s.allocs == s.alloc_fail_at) {
        s.alloc_fail_at = 0;
        errno = ENOMEM;
        return false;
    }
    return true;
}

} // namespace

// ---- the machine as a whole ---------------------------------------------

void reset() {
    state &s = st();
    // Gives back the /dev/null descriptors behind the simulated ones. It uses the real close, so
    // no scripted close error gets in the way.
    for (const auto &[fd, v] : s.fds)
        __real_close(fd);
    // Must come before the assignment below, which forgets the folder's path and would leave it on
    // the host.
    remove_root();
    s = state{};
    // These live outside the state, so the assignment does not reach them.
    exit_target = nullptr;
    symbols_hidden = false;
    dl_fault_told = false;
}

// ---- virtual files ------------------------------------------------------

void set_file(const std::string &path, const std::string &text) {
    // Takes effect for later opens. A descriptor already open keeps the text it was opened with.
    st().files[path] = text;
}
void remove_file(const std::string &path) {
    st().files.erase(path);
}
// Matches the exact path, for open() and fopen() alike, comes before all other rules for the path,
// and lasts until reset().
void fail_open(const std::string &path, int err) {
    st().open_faults[path] = err;
}
// Strikes read() on descriptors from open(). A stream from fopen() reads a host copy and does not
// meet this fault.
void fail_read_file(const std::string &path, int err) {
    st().read_file_faults[path] = err;
}

// Holds the sizes asked for, not those returned, one entry per read(). An unknown path gives an
// empty list.
const std::vector<size_t> &file_reads(const std::string &path) {
    return st().file_reads[path];
}

// ---- redirected device directories --------------------------------------

std::string provide_dir(const std::string &device_dir) {
    // Both spellings, with and without the closing slash, become one key, so asking again returns
    // the folder made the first time with its contents.
    std::string key = device_dir;
    if (key.empty() || key.back() != '/')
        key += '/';
    state &s = st();
    auto it = s.redirects.find(key);
    if (it != s.redirects.end())
        return it->second;
    std::string host = root_dir() + "/d" + std::to_string(++s.temp_serial);
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    if (ec) {
        fprintf(stderr, "kdouble: cannot create %s\n", host.c_str());
        abort();
    }
    s.redirects[key] = host;
    return host;
}

std::string provide_file(const std::string &device_path) {
    state &s = st();
    auto it = s.redirects.find(device_path);
    if (it != s.redirects.end())
        return it->second;
    // Only the name is reserved. The file does not exist until the test or the product creates it.
    std::string host = root_dir() + "/f" + std::to_string(++s.temp_serial);
    s.redirects[device_path] = host;
    return host;
}

std::string lock_file() {
    return redirected(LOCK_PATH);
}

std::string read_text(const std::string &device_path) {
    // A path that is not redirected, a missing file and an empty one all give "". The real calls
    // are used, so reading a log adds nothing to open_calls().
    std::string host = redirected(device_path);
    if (host.empty())
        return "";
    int fd = __real_open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t got = __real_read(fd, buf, sizeof buf);
        if (got <= 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    __real_close(fd);
    return text;
}

std::string log_text() {
    return read_text("/2ndfile/uplog");
}

// ---- simulated NAND / MTD devices ---------------------------------------

void add_mtd(int index, const std::string &name, geometry g) {
    // Without a sub-page size, whole pages are the smallest unit that can be written.
    if (g.subpage_size == 0)
        g.subpage_size = g.write_size;
    // Pages must divide blocks, sub-pages must divide pages, and blocks must divide the device.
    // The zero checks come first because the remainders below divide by these values.
    if (g.erase_size == 0 || g.write_size == 0 || g.size % g.erase_size != 0 ||
        g.erase_size % g.write_size != 0 || g.write_size % g.subpage_size != 0) {
        fprintf(stderr, "kdouble: bad geometry for mtd%d\n", index);
        abort();
    }
    nand n;
    n.g = g;
    n.name = name;
    uint32_t blocks = g.size / g.erase_size;
    // The device starts erased and with no sub-page marked as programmed.
    n.data.assign(g.size, 0xFF);
    n.page_programmed.assign(g.size / g.subpage_size, 0);
    n.bad.assign(blocks, 0);
    n.erases.assign(blocks, 0);
    n.reads_of_block.assign(blocks, 0);
    // Replaces a device with the same index, including its counters and faults. Open descriptors
    // refer to the index and see the new one.
    st().mtds[index] = std::move(n);
}

const std::vector<uint8_t> &flash(int index) {
    return device(index).data;
}

void program(int index, uint32_t offset, const void *data, size_t len) {
    nand &n = device(index);
    // Compared by subtraction, so that offset + len cannot wrap in 32 bits.
    if (offset > n.g.size || len > n.g.size - offset) {
        fprintf(stderr, "kdouble: program() beyond mtd%d\n", index);
        abort();
    }
    // Goes around bad marks, faults, alignment and call counters, which suits preparing contents.
    // It still only clears bits, so storing over earlier contents mixes the two.
    program_bytes(n, offset, static_cast<const uint8_t *>(data), len);
    // For len 0 the last offset would be one before the first, so nothing is marked. Otherwise any
    // sub-page touched in part counts as programmed, and a product write there without an erase is
    // a violation.
    if (len > 0)
        for (uint64_t p = offset / n.g.subpage_size; p <= (offset + len - 1) / n.g.subpage_size;
             ++p)
            n.page_programmed[p] = 1;
}

void erase_raw(int index, uint32_t block) {
    nand &n = device(index);
    // Widened before the multiplication, so the byte offset is not computed in 32 bits.
    uint64_t first = static_cast<uint64_t>(block) * n.g.erase_size;
    memset(n.data.data() + first, 0xFF, n.g.erase_size);
    uint32_t units = n.g.erase_size / n.g.subpage_size;
    // Clears the programmed marks along with the data; without this the next write into the block
    // would count as a violation.
    memset(n.page_programmed.data() + first / n.g.subpage_size, 0, units);
}

void mark_bad(int index, uint32_t block) {
    // at() throws for a block outside the device, so a wrong number in a test does not go
    // unnoticed.
    device(index).bad.at(block) = 1;
}
bool is_bad(int index, uint32_t block) {
    return device(index).bad.at(block) != 0;
}

uint32_t erase_count(int index, uint32_t block) {
    return device(index).erases.at(block);
}
uint32_t write_calls(int index) {
    return device(index).writes;
}
uint32_t read_calls(int index) {
    return device(index).reads;
}
uint32_t block_reads(int index, uint32_t block) {
    return device(index).reads_of_block.at(block);
}
uint32_t program_violations(int index) {
    return device(index).violations;
}
uint32_t ecc_failed(int index) {
    return device(index).ecc.failed;
}
uint32_t ecc_corrected(int index) {
    return device(index).ecc.corrected;
}

// ---- scripted faults on a device ----------------------------------------

void fault_erase(int index, uint32_t block, int times, int err) {
    // One fault per block: a second call replaces the first. times is the number of failures, with
    // -1 for no end, and 0 takes the fault away.
    device(index).erase_faults[block] = {times, err};
}
void fault_write(int index, uint32_t block, int times, int err) {
    device(index).write_faults[block] = {times, err};
}
void fault_weak_program(int index, uint32_t block, int nth) {
    // nth counts writes touching the block from now on; 1 spoils the next one. The fault is
    // removed once it has struck.
    device(index).weak_program[block] = nth;
}
void fault_read(int index, uint32_t block, int times, int err) {
    device(index).read_faults[block] = {times, err};
}
void fault_ecc_failed(int index, uint32_t block, int times) {
    device(index).ecc_failed[block] = {times, 0};
}
void fault_ecc_corrected(int index, uint32_t block, int times) {
    device(index).ecc_corrected[block] = {times, 0};
}
void fault_eccgetstats(int index, int after, int err) {
    nand &n = device(index);
    // Counts from now: after 3 earlier calls, after = 2 sets the threshold to 5, so calls 4 and 5
    // succeed and the 6th fails.
    n.eccstats_after = static_cast<int>(n.eccstats_calls) + after;
    n.eccstats_err = err;
}
void fault_dip(int index, uint32_t length, uint32_t every) {
    nand &n = device(index);
    n.dip_length = length;
    n.dip_every = every;
    // The counts restart with each dip, so dip_ops() and dip_failed() describe this one alone. A
    // length of 0 ends the dip.
    n.dip_ops = 0;
    n.dip_failed = 0;
}
uint32_t dip_ops(int index) {
    return device(index).dip_ops;
}
uint32_t dip_failed(int index) {
    return device(index).dip_failed;
}
void fault_markbad(int index, int err) {
    device(index).markbad_err = err;
}

uint32_t mark_calls(int index) {
    return device(index).marks;
}

void fault_badblock_query(int index, int err) {
    device(index).badblock_err = err;
}
void fault_seek(int index, int nth, int err) {
    nand &n = device(index);
    n.seek_nth = nth;
    n.seek_err = err;
}
void fault_memgetinfo(int index, int err) {
    device(index).memgetinfo_err = err;
}
// The descriptor is released all the same and the error only reported, as Linux does. Calling
// close() again would hit an unknown number.
void fault_close(int index, int err) {
    device(index).close_err = err;
}

// ---- other character devices --------------------------------------------

void add_device(const std::string &path, size_t arg_bytes) {
    device_state d;
    // Sets the number of bytes copied from each ioctl argument, which must not exceed what the
    // product's pointer really refers to. Adding a path again clears its records.
    d.arg_bytes = arg_bytes;
    st().devices[path] = d;
}
const std::vector<ioctl_call> &device_ioctls(const std::string &path) {
    return st().devices[path].ioctls;
}
std::string device_written(const std::string &path) {
    return st().devices[path].written;
}

// ---- mounts, directories and modes --------------------------------------

const std::vector<mount_call> &mount_calls() {
    return st().mounts;
}
const std::vector<std::string> &umount_calls() {
    return st().umounts;
}
// A positive nth fails that call once, counted from now; a negative one fails them all. Failed
// calls are recorded in mount_calls() too.
void fault_mount(int nth, int err) {
    st().mount_nth = nth;
    st().mount_err = err;
}
const std::vector<int> &unshare_calls() {
    return st().unshares;
}
void fail_unshare(int err) {
    st().unshare_err = err;
}
void kernel_without_nosymfollow() {
    // Mounts still succeed but MS_NOSYMFOLLOW has no effect, so the product can find out only by
    // asking fstatvfs().
    st().old_kernel = true;
}
void fault_umount(int nth, int err) {
    st().umount_nth = nth;
    st().umount_err = err;
}
void add_dir(const std::string &path, unsigned mode) {
    // Keeps the permission bits and drops any file type bits, which stat() adds itself.
    st().dirs[path] = mode & 07777;
}
unsigned dir_mode(const std::string &path) {
    auto it = st().dirs.find(path);
    return it == st().dirs.end() ? 0 : it->second;
}
void fault_chmod(const std::string &path, int err) {
    st().chmod_faults[path] = err;
}
void add_file_system(const std::string &host_dir, dev_t dev) {
    std::error_code ec;
    // The path is resolved now because it is later compared with resolved paths, those of open
    // descriptors among them. The folder must therefore exist already.
    const std::string root = std::filesystem::canonical(host_dir, ec).string();
    if (ec) {
        fprintf(stderr, "kdouble: no folder %s for a file system\n", host_dir.c_str());
        abort();
    }
    st().file_systems[root] = dev;
}

// ---- the shell ----------------------------------------------------------

const std::vector<std::string> &system_calls() {
    return st().commands;
}
void system_status(int status) {
    // Returned by system() as it stands, so it has to be a wait status: 0x100 for exit code 1. A
    // handler set by on_system() takes its place.
    st().command_status = status;
}
void on_system(std::function<int(const std::string &command)> handler) {
    st().command_handler = std::move(handler);
}

void add_jffs2_room(const std::string &host_dir, uint64_t free_bytes) {
    std::error_code ec;
    const std::string root = std::filesystem::canonical(host_dir, ec).string();
    if (ec) {
        fprintf(stderr, "kdouble: no folder %s for a jffs2 room\n", host_dir.c_str());
        abort();
    }
    // Applies to descriptors open on this folder itself, not on folders below it.
    st().jffs2_rooms[root] = free_bytes;
}

const std::vector<std::string> &syncfs_calls() {
    return st().syncs;
}
void fail_syncfs(int err) {
    st().syncfs_err = err;
}

// ---- time, existence tests and spawned programs --------------------------

unsigned clock_seconds() {
    return st().clock;
}
const std::vector<unsigned> &sleeps() {
    return st().sleeps;
}
void add_device_after(unsigned seconds, const std::string &path, size_t arg_bytes) {
    state &s = st();
    // seconds is a time on the simulated clock. At clock 5, a device due at 8 appears with the
    // sleep that brings the clock to 8 or more; one due at 5 is there at once.
    if (seconds <= s.clock)
        add_device(path, arg_bytes);
    else
        s.later_devices.push_back({seconds, path, arg_bytes});
}
const std::vector<open_call> &open_calls() {
    return st().opens;
}

const std::vector<access_call> &access_calls() {
    return st().accesses;
}
const std::vector<std::vector<std::string>> &spawn_calls() {
    return st().spawns;
}
void on_spawn(std::function<int(const std::vector<std::string> &argv)> handler) {
    st().spawn_handler = std::move(handler);
}
void fail_spawn(int err) {
    st().spawn_err = err;
}
// Has a value only while the handler set by on_spawn() runs for a start_child(); outside of that
// it is -1. The same holds for the other child_ functions, which are then empty or -1.
int child_input() {
    return st().child_input;
}
int child_output() {
    return st().child_output;
}
const std::string &child_writable() {
    return st().child_writable;
}
int child_writable_fd() {
    return st().child_writable_fd;
}
const std::vector<int> &child_kept() {
    return st().child_kept;
}

// ---- standard input -----------------------------------------------------

void stdin_script(const std::vector<chunk> &chunks) {
    state &s = st();
    // Replaces the earlier script, unread parts included.
    s.input = chunks;
    s.input_chunk = 0;
    s.input_offset = 0;
}

size_t stdin_left() {
    state &s = st();
    size_t left = 0;
    // Only the chunk being read can be partly used up, so the offset is subtracted from that one
    // alone.
    for (size_t i = s.input_chunk; i < s.input.size(); ++i)
        left += s.input[i].data.size() - (i == s.input_chunk ? s.input_offset : 0);
    return left;
}

// ---- exit ---------------------------------------------------------------

int run_to_exit(void (*body)(void *), void *context) {
    jmp_buf here;
    // Kept so that runs may nest: the inner one restores the outer target on both ways out. Its
    // value survives the longjmp because it does not change after setjmp.
    jmp_buf *outer = exit_target;
    exit_target = &here;
    // Returns 0 when called directly, and nonzero when __wrap_exit() jumps back here.
    if (setjmp(here) != 0) {
        exit_target = outer;
        return exit_status;
    }
    body(context);
    exit_target = outer;
    // The body returned without calling exit(). The value lies outside the 0 to 255 of a real exit
    // status.
    return -1000;
}

// ---- the dynamic loader -------------------------------------------------

const std::vector<dlopen_call> &dlopen_calls() {
    return st().dlopens;
}
void fail_dlopen(const std::string &name, const std::string &reason) {
    st().dlopen_faults[name] = reason;
}
void hide_symbol(const std::string &name) {
    st().hidden_symbols.push_back(name);
    // The flag lets dlsym() skip the state altogether until a symbol is hidden.
    symbols_hidden = true;
}

// ---- allocation ---------------------------------------------------------

void fail_alloc(int nth) {
    state &s = st();
    // nth counts from now: after 40 allocations, nth = 1 fails number 41. Values of 0 and below
    // disarm a pending fault.
    s.alloc_fail_at = nth > 0 ? s.allocs + static_cast<uint32_t>(nth) : 0;
}

uint32_t alloc_calls() {
    return st().allocs;
}

// Counts the simulated descriptors. Files opened under redirected paths have real descriptors from
// libc and are not included.
uint32_t open_descriptors() {
    return static_cast<uint32_t>(st().fds.size());
}

} // namespace kd

// ---- the wraps ----------------------------------------------------------

using namespace kd;

extern "C" {

// Resolves a path in a fixed order: scripted fault, MTD device, virtual file, simulated folder,
// character device, redirected path, hidden path, host. The first that applies decides, so a path
// moves to the host only when nothing in the machine claims it.
int __wrap_open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = open_mode(flags, args);
    va_end(args);

    state &s = st();
    std::string p = path;
    // Recorded before any rule can refuse it, so failed opens appear in open_calls() as well.
    s.opens.push_back({p, flags});
    auto fault_it = s.open_faults.find(p);
    if (fault_it != s.open_faults.end())
        return fail(fault_it->second);

    int index = mtd_index_of(p);
    if (index >= 0) {
        if (s.mtds.count(index) == 0)
            return fail(ENOENT);
        const int access = flags & O_ACCMODE;
        // Write and read permission follow from the access mode alone; mtd_read(), mtd_write() and
        // the changing ioctls check them later, each with its own error.
        vfd v{vkind::mtd, p, "", index, 0, access != O_RDONLY, access != O_WRONLY};
        return add_vfd(std::move(v));
    }
    std::string content;
    if (virtual_file(p, &content)) {
        // Virtual files can only be read, as there is nowhere to keep what would be written.
        if ((flags & O_ACCMODE) != O_RDONLY)
            return fail(EACCES);
        vfd v{vkind::file, p, content, -1, 0, false};
        return add_vfd(std::move(v));
    }
    if (s.dirs.count(p) != 0) {
        if ((flags & O_ACCMODE) != O_RDONLY)
            return fail(EISDIR);
        return add_vfd(vfd{vkind::dir, p, "", -1, 0, false});
    }
    if (s.devices.count(p) != 0)
        return add_vfd(vfd{vkind::device, p, "", -1, 0, (flags & O_ACCMODE) != O_RDONLY});
    std::string host = redirected(p);
    if (!host.empty())
        return __real_open(host.c_str(), flags, mode);
    // Without this, a path the test forgot to set up could reach a real device or folder of the
    // host.
    if (hidden(p))
        return fail(ENOENT);
    // A file without a name in the machine's "/tmp": in the run's folder.
    if (p == "/tmp" && (flags & O_TMPFILE) == O_TMPFILE)
        return __real_open(root_dir().c_str(), flags, mode);
    return __real_open(path, flags, mode);
}

// Relative to a descriptor of a host folder outside the machine's own folders ("/", "/etc"),
// a name that reaches a device path the machine redirects or hides is that path's open(), so
// that a walk from "/" one folder at a time meets the machine's folders.
int __wrap_openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = open_mode(flags, args);
    va_end(args);
    // Absolute paths, the current directory and simulated descriptors go straight to libc; only
    // names relative to a real folder can turn out to be a machine path.
    if (path[0] != '/' && dirfd != AT_FDCWD && find_vfd(dirfd) == nullptr) {
        const std::string base = path_of_fd(dirfd);
        // A folder inside the run's private directory is already the redirected one, so names
        // below it are host names and must not be mapped again.
        if (!base.empty() && base[0] == '/' && base != root_dir() &&
            !starts_with(base, root_dir() + "/")) {
            // The root directory is the one base that ends in a slash. Without the special case
            // "/" and "etc" would become "//etc", which matches no rule.
            const std::string device = (base == "/" ? "" : base) + "/" + path;
            if (hidden(device) || !redirected(device).empty())
                return __wrap_open(device.c_str(), flags, mode);
        }
    }
    return __real_openat(dirfd, path, flags, mode);
}

int __wrap_close(int fd) {
    vfd *v = find_vfd(fd);
    if (v == nullptr)
        return __real_close(fd);
    // Read before the entry is erased, because v points into it.
    int err = 0;
    if (v->kind == vkind::mtd)
        err = device(v->index).close_err;
    st().fds.erase(fd);
    // Frees the reserved number on /dev/null. Only now may the kernel give it out again, after the
    // map has forgotten it.
    __real_close(fd);
    return err != 0 ? fail(err) : 0;
}

ssize_t __wrap_read(int fd, void *buf, size_t count) {
    state &s = st();
    // Standard input always comes from the script. Without one, or behind its end, the read
    // returns 0, so a test never waits for a terminal.
    if (fd == 0) {
        while (s.input_chunk < s.input.size()) {
            chunk &c = s.input[s.input_chunk];
            // A chunk with an error fails one read and is then passed; its data is not delivered.
            if (c.err != 0) {
                ++s.input_chunk;
                s.input_offset = 0;
                return fail(c.err);
            }
            size_t left = c.data.size() - s.input_offset;
            // An empty chunk is skipped, since returning 0 here would look like the end of input.
            if (left == 0) {
                ++s.input_chunk;
                s.input_offset = 0;
                continue;
            }
            if (count == 0)
                return 0;
            // One read takes from one chunk only: "abc" and "de" read with a count of 10 give 3,
            // then 2, then 0. Tests can thus script short reads.
            size_t n = std::min(left, count);
            memcpy(buf, c.data.data() + s.input_offset, n);
            s.input_offset += n;
            if (s.input_offset == c.data.size()) {
                ++s.input_chunk;
                s.input_offset = 0;
            }
            return static_cast<ssize_t>(n);
        }
        return 0;
    }
    vfd *v = find_vfd(fd);
    if (v == nullptr)
        return __real_read(fd, buf, count);
    switch (v->kind) {
    case vkind::mtd:
        return mtd_read(*v, buf, count);
    case vkind::file: {
        // Noted before the fault is looked up, so a failed read shows in file_reads() too.
        s.file_reads[v->path].push_back(count);
        auto fault_it = s.read_file_faults.find(v->path);
        if (fault_it != s.read_file_faults.end())
            return fail(fault_it->second);
        if (static_cast<size_t>(v->pos) >= v->content.size())
            return 0;
        size_t n = std::min(count, v->content.size() - static_cast<size_t>(v->pos));
        memcpy(buf, v->content.data() + v->pos, n);
        v->pos += static_cast<int64_t>(n);
        return static_cast<ssize_t>(n);
    }
    case vkind::dir:
        return fail(EISDIR);
    case vkind::device:
        return 0;
    }
    return fail(EBADF);
}

ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    vfd *v = find_vfd(fd);
    if (v == nullptr)
        return __real_write(fd, buf, count);
    switch (v->kind) {
    case vkind::mtd:
        return mtd_write(*v, buf, count);
    case vkind::device:
        if (!v->writable)
            return fail(EBADF);
        // Writes are collected in full, one behind the other; the limits between single calls are
        // not kept.
        st().devices[v->path].written.append(static_cast<const char *>(buf), count);
        return static_cast<ssize_t>(count);
    case vkind::dir:
        return fail(EISDIR);
    case vkind::file:
        return fail(EBADF);
    }
    return fail(EBADF);
}

off_t __wrap_lseek(int fd, off_t offset, int whence) {
    vfd *v = find_vfd(fd);
    if (v == nullptr)
        return __real_lseek(fd, offset, whence);
    if (v->kind == vkind::mtd)
        return static_cast<off_t>(mtd_lseek(*v, offset, whence));
    if (v->kind == vkind::file) {
        // An unknown whence gives -1, which the next check refuses. Positions behind the end are
        // allowed, and reads there return 0.
        int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? v->pos
                       : whence == SEEK_END ? static_cast<int64_t>(v->content.size())
                                            : -1;
        if (base < 0 || base + offset < 0)
            return fail(EINVAL);
        v->pos = base + offset;
        return static_cast<off_t>(v->pos);
    }
    return fail(ESPIPE);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    vfd *v = find_vfd(fd);
    if (v == nullptr)
        return __real_ioctl(fd, request, arg);
    // Requests on a chip are answered in detail. On another device they are only recorded and
    // succeed, and on a virtual file or folder they fail with ENOTTY.
    if (v->kind == vkind::mtd)
        return mtd_ioctl(*v, request, arg);
    if (v->kind == vkind::device) {
        device_state &d = st().devices[v->path];
        ioctl_call call;
        call.request = request;
        // The bytes are copied now, since the caller's buffer may change or vanish after the call.
        // A null argument is recorded as empty.
        if (arg != nullptr && d.arg_bytes > 0) {
            const uint8_t *a = static_cast<const uint8_t *>(arg);
            call.arg.assign(a, a + d.arg_bytes);
        }
        d.ioctls.push_back(std::move(call));
        return 0;
    }
    return fail(ENOTTY);
}

FILE *__wrap_fopen(const char *path, const char *mode) {
    state &s = st();
    std::string p = path;
    auto fault_it = s.open_faults.find(p);
    if (fault_it != s.open_faults.end()) {
        errno = fault_it->second;
        return nullptr;
    }
    std::string content;
    if (virtual_file(p, &content)) {
        if (is_write_mode(mode)) {
            errno = EACCES;
            return nullptr;
        }
        // A private copy on the host, so the stream behaves like any other.
        std::string copy = root_dir() + "/f" + std::to_string(++s.temp_serial);
        int fd = __real_open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        if (__real_write(fd, content.data(), content.size()) !=
            static_cast<ssize_t>(content.size())) {
            __real_close(fd);
            return nullptr;
        }
        __real_close(fd);
        return __real_fopen(copy.c_str(), mode);
    }
    // Streams on simulated devices and folders are refused; these are served through descriptors
    // only.
    if (mtd_index_of(p) >= 0 || s.dirs.count(p) != 0 || s.devices.count(p) != 0) {
        errno = EACCES;
        return nullptr;
    }
    std::string host = redirected(p);
    if (!host.empty())
        return __real_fopen(host.c_str(), mode);
    if (hidden(p)) {
        errno = ENOENT;
        return nullptr;
    }
    return __real_fopen(path, mode);
}

int __wrap_mount(const char *source, const char *target, const char *filesystem,
                 unsigned long flags, const void *data) {
    state &s = st();
    // Recorded first, so failed mounts are listed too. Null strings become empty, and the last
    // field says whether data was null.
    s.mounts.push_back({source != nullptr ? source : "", target != nullptr ? target : "",
                        filesystem != nullptr ? filesystem : "", flags, data == nullptr});
    if (s.mount_nth < 0)
        return fail(s.mount_err);
    // The && keeps the countdown from running when no fault is set; the call that brings it to 0
    // fails.
    if (s.mount_nth > 0 && --s.mount_nth == 0)
        return fail(s.mount_err);
    // All three flags are needed: the setting counts only when an existing bind mount is remounted
    // with it. A first bind carrying MS_NOSYMFOLLOW is recorded like any mount but sets nothing.
    const unsigned long sealing = MS_BIND | MS_REMOUNT | MS_NOSYMFOLLOW;
    if ((flags & sealing) == sealing && !s.old_kernel && target != nullptr) {
        const std::string host = redirected(target);
        std::error_code ec;
        if (!host.empty())
            s.no_symlinks.insert(std::filesystem::canonical(host, ec).string());
    }
    return 0;
}

int __wrap_unshare(int flags) {
    state &s = st();
    // Only recorded: the test process stays in its namespaces.
    s.unshares.push_back(flags);
    return s.unshare_err != 0 ? fail(s.unshare_err) : 0;
}

int __wrap_umount(const char *target) {
    state &s = st();
    // Recorded before the faults are applied, which follow the same counting as for mounts. Mounts
    // noted earlier are not taken back.
    s.umounts.push_back(target != nullptr ? target : "");
    if (s.umount_nth < 0)
        return fail(s.umount_err);
    if (s.umount_nth > 0 && --s.umount_nth == 0)
        return fail(s.umount_err);
    return 0;
}

// Follows the same order as open(), with block devices added. Simulated entries start from a
// zeroed structure, so fields not set here read as 0.
int __wrap_stat(const char *path, struct stat *out) {
    state &s = st();
    std::string p = path;
    auto dir_it = s.dirs.find(p);
    if (dir_it != s.dirs.end()) {
        memset(out, 0, sizeof *out);
        out->st_mode = S_IFDIR | dir_it->second;
        out->st_nlink = 2;
        return 0;
    }
    std::string content;
    if (virtual_file(p, &content)) {
        memset(out, 0, sizeof *out);
        out->st_mode = S_IFREG | 0444;
        out->st_size = 0; // as procfs reports
        return 0;
    }
    int index = mtd_index_of(p);
    if (index >= 0 || s.devices.count(p) != 0) {
        if (index >= 0 && s.mtds.count(index) == 0)
            return fail(ENOENT);
        memset(out, 0, sizeof *out);
        out->st_mode = S_IFCHR | 0600;
        // Linux gives MTD character devices major 90 and two minors each, the odd one for the
        // read-only node: mtd3 has minor 6. The block devices below use major 31 with the index
        // itself.
        if (index >= 0)
            out->st_rdev = makedev(90, 2 * index);
        return 0;
    }
    int block_index = mtd_index_of(p, "/dev/mtdblock");
    if (block_index >= 0) {
        if (s.mtds.count(block_index) == 0)
            return fail(ENOENT);
        memset(out, 0, sizeof *out);
        out->st_mode = S_IFBLK | 0600;
        out->st_rdev = makedev(31, block_index);
        return 0;
    }
    std::string host = redirected(p);
    if (!host.empty()) {
        if (__real_stat(host.c_str(), out) != 0)
            return -1;
        std::error_code ec;
        // Resolved first, because the roots of added file systems are stored in resolved form.
        show_file_system(std::filesystem::canonical(host, ec).string(), out);
        return 0;
    }
    if (hidden(p))
        return fail(ENOENT);
    return __real_stat(path, out);
}

int __wrap_fstat(int fd, struct stat *out) {
    // A scripted standard input is neither a pipe nor a file: a terminal's device.
    if (fd == 0 && !st().input.empty()) {
        *out = {};
        out->st_mode = S_IFCHR | 0620;
        return 0;
    }
    // For a simulated descriptor this reports the /dev/null behind it, and the file system is left
    // as it is, since its path means nothing on the host.
    if (__real_fstat(fd, out) != 0)
        return -1;
    if (find_vfd(fd) == nullptr)
        show_file_system(path_of_fd(fd), out);
    return 0;
}

// Relative to a descriptor of a host folder (the product reaches mounted
// folders through descriptors it opened under redirected paths).
int __wrap_fstatat(int dirfd, const char *path, struct stat *out, int flags) {
    // The host does the lookup; what follows only works out the entry's full path, so that st_dev
    // can be replaced. A path relative to a simulated descriptor leaves base empty and the result
    // unchanged.
    if (__real_fstatat(dirfd, path, out, flags) != 0)
        return -1;
    std::string base;
    if (path[0] == '/')
        base = path;
    else if (dirfd == AT_FDCWD)
        base = std::filesystem::current_path().string() + "/" + path;
    else if (find_vfd(dirfd) == nullptr)
        base = path_of_fd(dirfd) + (path[0] != '\0' ? "/" + std::string(path) : "");
    if (!base.empty()) {
        // Dots are folded in the text without following links: "R/d1/../d2/" becomes "R/d2/", and
        // the loop then drops the slash, as roots are compared without one.
        std::string normal = std::filesystem::path(base).lexically_normal().string();
        while (normal.size() > 1 && normal.back() == '/')
            normal.pop_back();
        show_file_system(normal, out);
    }
    return 0;
}

int __wrap_chmod(const char *path, mode_t mode) {
    state &s = st();
    std::string p = path;
    auto fault_it = s.chmod_faults.find(p);
    if (fault_it != s.chmod_faults.end())
        return fail(fault_it->second);
    auto dir_it = s.dirs.find(p);
    if (dir_it != s.dirs.end()) {
        // Changes what stat() and dir_mode() report afterwards; only the permission bits are taken
        // over.
        dir_it->second = mode & 07777;
        return 0;
    }
    std::string host = redirected(p);
    if (!host.empty())
        return __real_chmod(host.c_str(), mode);
    if (hidden(p))
        return fail(ENOENT);
    return __real_chmod(path, mode);
}

int __wrap_system(const char *command) {
    state &s = st();
    if (command == nullptr)
        return 1; // a shell is available
    // The command is recorded and never reaches a shell; what it would have done is up to the
    // handler.
    s.commands.push_back(command);
    if (s.command_handler)
        return s.command_handler(command);
    return s.command_status;
}

[[noreturn]] void __wrap_exit(int status) {
    if (exit_target != nullptr) {
        // A real exit writes out the stdio buffers. The jump skips that, so it is done by hand
        // before the test looks at the output.
        fflush(nullptr);
        exit_status = status;
        // Leaves the product's code without returning, which keeps the promise of [[noreturn]].
        // Outside run_to_exit() the process really ends.
        longjmp(*exit_target, 1);
    }
    __real_exit(status);
}

void *__wrap_dlopen(const char *name, int flags) {
    state &s = st();
    s.dlopens.push_back({name != nullptr ? name : "", flags});
    // A null name asks for the program itself and has no scripted fault.
    const auto fault = name != nullptr ? s.dlopen_faults.find(name) : s.dlopen_faults.end();
    if (fault != s.dlopen_faults.end()) {
        s.dl_fault = fault->second;
        // Makes the next dlerror() give the scripted reason instead of the loader's own.
        dl_fault_told = true;
        return nullptr;
    }
    return __real_dlopen(name, flags);
}

// A sanitizer's runtime linked into the executable (clang's) resolves its own calls through
// these before it has set itself up: not instrumented, and without a fault asked for, nothing
// but the real call.
#define KD_BEFORE_SANITIZERS __attribute__((no_sanitize("address", "undefined")))

KD_BEFORE_SANITIZERS void *__wrap_dlsym(void *handle, const char *name) {
    if (!symbols_hidden)
        return __real_dlsym(handle, name);
    // Reached only after a test has hidden a symbol, when the program is long since set up and the
    // state may be used.
    state &s = st();
    for (const std::string &hidden : s.hidden_symbols) {
        if (hidden == name) {
            s.dl_fault = std::string("undefined symbol: ") + name;
            dl_fault_told = true;
            return nullptr;
        }
    }
    return __real_dlsym(handle, name);
}

KD_BEFORE_SANITIZERS char *__wrap_dlerror() {
    if (!dl_fault_told)
        return __real_dlerror();
    state &s = st();
    // The caller gets a pointer, so the text must outlive the call. It stays valid until the next
    // scripted error is told.
    static std::string told;
    told = s.dl_fault;
    s.dl_fault.clear();
    // An error is told once, as by the real loader; the next call goes there again.
    dl_fault_told = false;
    return told.data();
}

// The four allocation wraps share one counter, so fail_alloc() numbers their calls together. A
// failure returns null with errno set to ENOMEM.
void *__wrap_malloc(size_t size) {
    if (!take_alloc())
        return nullptr;
    return __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size) {
    if (!take_alloc())
        return nullptr;
    return __real_calloc(count, size);
}

// On a scripted failure the old block is neither freed nor changed, as the C standard demands, and
// still belongs to the caller.
void *__wrap_realloc(void *ptr, size_t size) {
    if (!take_alloc())
        return nullptr;
    return __real_realloc(ptr, size);
}

// Counts as one allocation: the malloc() inside libc's strdup() does not pass through the wrap.
char *__wrap_strdup(const char *text) {
    if (!take_alloc())
        return nullptr;
    return __real_strdup(text);
}

int __wrap_access(const char *path, int mode) {
    state &s = st();
    std::string p = path;
    // Noted with the simulated time, so a test can see how often and when the product looked for a
    // device that appears late.
    s.accesses.push_back({p, s.clock});
    std::string content;
    // For simulated entries only existence counts; mode is not looked at.
    if (s.dirs.count(p) != 0 || s.devices.count(p) != 0 || virtual_file(p, &content))
        return 0;
    int index = mtd_index_of(p);
    // Both node names of a chip exist exactly when the chip does.
    if (index < 0)
        index = mtd_index_of(p, "/dev/mtdblock");
    if (index >= 0)
        return s.mtds.count(index) != 0 ? 0 : fail(ENOENT);
    std::string host = redirected(p);
    if (!host.empty())
        return __real_access(host.c_str(), mode);
    if (hidden(p))
        return fail(ENOENT);
    return __real_access(path, mode);
}

unsigned __wrap_sleep(unsigned seconds) {
    state &s = st();
    // No time passes in the test. The clock moves on by the full amount, and 0 is returned as for
    // a sleep that was not interrupted.
    s.sleeps.push_back(seconds);
    s.clock += seconds;
    std::vector<state::later_device> waiting;
    for (const state::later_device &d : s.later_devices) {
        // Devices whose time has come are added during the sleep, so the product finds them at its
        // next look. The others are kept for later sleeps.
        if (d.at <= s.clock)
            add_device(d.path, d.arg_bytes);
        else
            waiting.push_back(d);
    }
    s.later_devices = std::move(waiting);
    return 0;
}

int __wrap_unlink(const char *path) {
    state &s = st();
    std::string p = path;
    std::string content;
    // Entries of the simulated machine cannot be deleted by the product; only files under
    // redirected paths or on the host can.
    if (s.dirs.count(p) != 0 || s.devices.count(p) != 0 || virtual_file(p, &content) ||
        mtd_index_of(p) >= 0)
        return fail(EPERM);
    std::string host = redirected(p);
    if (!host.empty())
        return __real_unlink(host.c_str());
    if (hidden(p))
        return fail(ENOENT);
    return __real_unlink(path);
}

int __wrap_rmdir(const char *path) {
    state &s = st();
    std::string p = path;
    // Simulated folders refuse removal. A redirected one is removed on the host, while its
    // redirect stays in place.
    if (s.dirs.count(p) != 0)
        return fail(EPERM);
    std::string host = redirected(p);
    if (!host.empty())
        return __real_rmdir(host.c_str());
    if (hidden(p))
        return fail(ENOENT);
    return __real_rmdir(path);
}

int __wrap_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *,
                        const posix_spawnattr_t *, char *const argv[], char *const[]) {
    state &s = st();
    std::vector<std::string> words;
    for (char *const *w = argv; w != nullptr && *w != nullptr; ++w)
        words.push_back(*w);
    // Without arguments the program's file name stands in, so a recorded call has at least one
    // word.
    if (words.empty())
        words.push_back(file);
    s.spawns.push_back(words);
    // posix_spawnp() returns the error number itself and does not use -1 with errno, unlike
    // start_child() below.
    if (s.spawn_err != 0)
        return s.spawn_err;
    // The handler plays the program to its end before this call returns. Without a handler the
    // program exits with 0.
    int code = s.spawn_handler ? s.spawn_handler(words) : 0;
    pid_t child = s.next_child++;
    // The exit code sits in the second byte of a wait status: code 3 gives 0x300, which
    // WEXITSTATUS() turns back into 3. Codes are cut to 8 bits as by a real exit.
    s.children[child] = (code & 0xFF) << 8; // exited with code
    if (pid != nullptr)
        *pid = child;
    return 0;
}

// The free bytes of the jffs2 file system a descriptor is the root folder
// of, or false.
static bool jffs2_room(int fd, uint64_t *free_bytes) {
    const auto it = st().jffs2_rooms.find(path_of_fd(fd));
    if (it == st().jffs2_rooms.end())
        return false;
    *free_bytes = it->second;
    return true;
}

int __wrap_fstatfs(int fd, struct statfs *buf) {
    uint64_t free_bytes;
    if (!jffs2_room(fd, &free_bytes))
        return __real_fstatfs(fd, buf);
    // Fields not set below stay 0, so nothing left in the caller's buffer is taken for an answer.
    memset(buf, 0, sizeof *buf);
    buf->f_type = 0x72b6;
    buf->f_bsize = 4096;
    buf->f_frsize = 4096;
    buf->f_blocks = 4096;
    // Free space is given in whole blocks, rounded down: 10000 bytes make 2 blocks, or 8192 bytes.
    buf->f_bfree = buf->f_bavail = free_bytes / 4096;
    buf->f_namelen = 254;
    return 0;
}

// A jffs2 room of the test's, else the host's figures; either way the
// no-follow flag as the double's mounts set it.
int __wrap_fstatvfs(int fd, struct statvfs *buf) {
    uint64_t free_bytes;
    if (jffs2_room(fd, &free_bytes)) {
        memset(buf, 0, sizeof *buf);
        buf->f_bsize = 4096;
        buf->f_frsize = 4096;
        buf->f_blocks = 4096;
        buf->f_bfree = buf->f_bavail = free_bytes / 4096;
        buf->f_namemax = 254;
    } else if (__real_fstatvfs(fd, buf) != 0) {
        return -1;
    }
    constexpr unsigned long NO_SYMLINKS_FOLLOWED = 0x2000;
    // Cleared first, so a host file system that carries the flag cannot make the product believe
    // its own mount succeeded.
    buf->f_flag &= ~NO_SYMLINKS_FOLLOWED;
    if (st().no_symlinks.count(path_of_fd(fd)) != 0)
        buf->f_flag |= NO_SYMLINKS_FOLLOWED;
    return 0;
}

int __wrap_syncfs(int fd) {
    state &s = st();
    // Recorded by folder, also when the call is made to fail. Nothing is synced on the host.
    s.syncs.push_back(path_of_fd(fd));
    return s.syncfs_err != 0 ? fail(s.syncfs_err) : 0;
}

pid_t __wrap_start_child(const child_plan *plan) {
    fflush(stdout); // as the real one does, before the child could print
    state &s = st();
    std::vector<std::string> words;
    for (char *const *w = plan->argv; *w != nullptr; ++w)
        words.push_back(*w);
    s.spawns.push_back(words);
    // Refused after recording the call but before the plan is published, so no handler runs and no
    // child exists to wait for.
    if (s.spawn_err != 0)
        return fail(s.spawn_err);
    // Published for the handler, which can then act as the child: read the input descriptor, write
    // the output one and see which descriptors would be kept.
    s.child_input = plan->input;
    s.child_output = plan->output;
    // Copied, so the handler does not depend on the array in the caller's plan.
    s.child_kept.assign(plan->keep, plan->keep + plan->keep_count);
    s.child_writable = plan->writable != nullptr ? plan->writable : "";
    s.child_writable_fd = plan->writable_fd;
    int code = s.spawn_handler ? s.spawn_handler(words) : 0;
    // The plan's values are withdrawn once the handler is done, so a later look outside a handler
    // does not see those of an earlier child.
    s.child_input = s.child_output = -1;
    s.child_kept.clear();
    s.child_writable.clear();
    s.child_writable_fd = -1;
    pid_t child = s.next_child++;
    // Stored only now, since the handler supplies the exit code. A waitpid() from inside the
    // handler would not find this child.
    s.children[child] = (code & 0xFF) << 8;
    return child;
}

pid_t __wrap_waitpid(pid_t pid, int *status, int options) {
    state &s = st();
    auto it = s.children.find(pid);
    // Only the exact number of a simulated child is answered here; any other value, -1 included,
    // goes to the kernel.
    if (it == s.children.end())
        return __real_waitpid(pid, status, options);
    if (status != nullptr)
        *status = it->second;
    // The child is collected once, like a real one. The options do not matter, as a simulated
    // child has ended before its number is known.
    s.children.erase(it);
    return pid;
}

} // extern "C"
