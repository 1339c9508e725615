// The entry: start message, command choice, exit status, and the upgrade log.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/owners.h"
#include "image/image.h"
#include "kdouble/kdouble.h"
#include "lcd_frame.h"
#include "nv/lcd.h"
#include "process/lock.h"
#include "process/uplog.h"
#include "signing.h"

// Drives the upgrader's main inside the test process, on a simulated device, and compares the exit
// status, standard output, log text and flash bytes with exact expected values. A test first
// builds its machine through the kd calls (directories, partitions, input), then passes the words
// to run_main, and only then reads back what the run left. That machine is shared by the whole
// process, so loops over cases call kd::reset before they build the next one. The lock tests take
// the upgrader's lock file through descriptors or a process of their own, while the Uplog tests
// call uplog_write without going through main.
int upgrader_main(int argc, char **argv);

namespace {

// Expected logs are built by putting this in front. It is a plain pointer, so one side of each
// addition must be a std::string: two literals can not be joined with +.
constexpr const char *START = "Upgrader enter 201412121111\n";

// Runs main with these words after the program name; flashing ends the
// process, which run_to_exit catches.
struct run_result {
    // The value main returned, or the status given to exit when exited is true. A returned -1
    // stays -1 here; tests cast it to unsigned char to get the 255 a parent process would see.
    int status;
    bool exited;
    std::string out;
};

// Owns the characters that g_argv points into, so it must not change while main runs.
std::vector<std::string> g_words;
std::vector<char *> g_argv;

run_result run_main(const std::vector<std::string> &words) {
    // argv lives outside the body: an exit() jumps over the body's frame.
    static char prog[] = "upgrader";
    // The words are copied before any pointer is taken, as assigning to g_words later would leave
    // g_argv dangling. For {"get"} g_argv becomes "upgrader", "get", null: three entries, of which
    // argc counts two.
    g_words = words;
    g_argv.assign(1, prog);
    for (std::string &w : g_words)
        g_argv.push_back(w.data());
    g_argv.push_back(nullptr);
    // Text still buffered from before is written out first, or it would end up in the captured
    // output of this run.
    fflush(stdout);
    testing::internal::CaptureStdout();
    // The lambda captures nothing and gets this variable's address as its void pointer, so main's
    // return value comes back through it. It keeps -1000 if main exits instead of returning.
    int returned = -1000;
    int status = kd::run_to_exit(
        [](void *ret) {
            *static_cast<int *>(ret) =
                upgrader_main(static_cast<int>(g_argv.size() - 1), g_argv.data());
        },
        &returned);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // run_to_exit gives -1000 when the body came back by itself; then the result is in returned.
    // Any other value is the status of an exit() that was caught.
    if (status == -1000)
        return {returned, false, out};
    return {status, true, out};
}

// Partition 2 with eight blocks of 0x20000 bytes and pages of 0x800. Only the first four bytes are
// programmed; the rest stays erased at 0xFF, which later shows whether the page was rewritten.
void add_scrub_with_cookie() {
    kd::add_mtd(2, "scrub", {8 * 0x20000, 0x20000, 0x800});
    const unsigned char cookie[4] = {0x43, 0x53, 0x64, 0x64};
    kd::program(2, 0, cookie, sizeof cookie);
}

class Main : public kd::machine {};

TEST_F(Main, UnrecognisedWordsEndWith255AfterTheStartMessage) {
    kd::provide_dir("/2ndfile/");
    add_scrub_with_cookie();
    // Near misses of the real commands: wrong case, a blank before or after, a missing or an extra
    // letter, a trailing newline. The empty word still counts as an argument, so it is refused as
    // a command and does not start the flashing.
    const std::vector<std::string> words = {"",        "GET",     "get ",      " get",
                                            "gets",    "Set",     "clea",      "uncompres",
                                            "backups", "Restore", "restore\n", "x"};
    for (const std::string &w : words) {
        SCOPED_TRACE("word '" + w + "'");
        kd::reset();
        kd::provide_dir("/2ndfile/");
        add_scrub_with_cookie();
        run_result r = run_main({w});
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(static_cast<unsigned char>(r.status), 255);
        EXPECT_EQ(kd::log_text(), START);
        EXPECT_EQ(r.out, "");
        // neither the flash nor the shell was touched
        EXPECT_EQ(kd::read_calls(2), 0u);
        // The cookie put there by kd::program is not counted, so zero means the run itself wrote
        // nothing.
        EXPECT_EQ(kd::write_calls(2), 0u);
        EXPECT_TRUE(kd::system_calls().empty());
    }
}

TEST_F(Main, EveryCommandLogsTheStartMessageFirst) {
    // Each word runs its own command: the whole log, the output and the
    // cookie page afterwards tell them apart.
    struct case_ {
        const char *word;
        std::string log;
        std::string out;
        // Tells a rewritten page from an untouched one: after "get" bytes four to seven are still
        // 0xFF, after "set" they are 0, although the cookie in front of them is the same.
        std::vector<uint8_t> scrub; // first eight bytes afterwards
    };
    const case_ cases[] = {
        {"get",
         "Read FOTA cookie.\nRead FOTA cookie done.\n",
         "43536464\n",
         {0x43, 0x53, 0x64, 0x64, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"set",
         "Set FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n",
         "",
         {0x43, 0x53, 0x64, 0x64, 0, 0, 0, 0}},
        {"clear",
         "Reset FOTA cookie.\nReset FOTA cookie done.\nsuccess to reset fota\n",
         "",
         {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.word);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        add_scrub_with_cookie();
        run_result r = run_main({c.word});
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(kd::log_text(), START + c.log);
        EXPECT_EQ(r.out, c.out);
        const std::vector<uint8_t> &f = kd::flash(2);
        EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 8), c.scrub);
    }
}

// The same command as in the table above, alone on the machine the fixture provides, without a
// reset before it.
TEST_F(Main, GetRunsTheCommandOfItsWord) {
    kd::provide_dir("/2ndfile/");
    add_scrub_with_cookie();
    run_result r = run_main({"get"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "43536464\n");
    EXPECT_EQ(kd::log_text(), std::string(START) + "Read FOTA cookie.\nRead FOTA cookie done.\n");
}

TEST_F(Main, NoWordOrTwoAndMoreWordsStartTheFlashing) {
    // With no partitions the flashing fails at its scan: that it got there,
    // and not to the command of the first word, is what counts here.
    const std::vector<std::vector<std::string>> lines = {{}, {"get", "x"}, {"set", "set", "set"}};
    for (const auto &words : lines) {
        SCOPED_TRACE(words.size());
        kd::reset();
        kd::provide_dir("/2ndfile/");
        kd::provide_dir("/tmp/nv/");
        add_scrub_with_cookie();
        // A partition table with its heading and no rows, so the scan finds nothing even though
        // "scrub" was added.
        kd::set_file("/proc/mtd", "dev:    size   erasesize  name\n");
        kd::stdin_script({});
        run_result r = run_main(words);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(static_cast<unsigned char>(r.status), 255);
        const std::string log = kd::log_text();
        // rfind with position 0 can only match at the very start, which makes this a test for the
        // prefix.
        EXPECT_EQ(log.rfind(START, 0), 0u);
        EXPECT_NE(log.find("scan partition failed\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("FOTA"), std::string::npos) << log;
        // "upgrader exit\n" has 14 characters, so this compares the end of the log: the exit line
        // must be the last one.
        EXPECT_EQ(log.substr(log.size() - 14), "upgrader exit\n");
        // An assertion, since front() on an empty list is undefined.
        ASSERT_FALSE(kd::system_calls().empty());
        EXPECT_EQ(kd::system_calls().front(), "notifier progress 0");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Main, UncompressEndsWith255ExactlyWhenItFails) {
    // An image with an empty table in "firmware", verified and walked.
    unsigned char image[12 + 1] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    struct case_ {
        const char *name;
        const char *mounts; // null: no /proc/mounts
        int status;
        std::string log;
    };
    const case_ cases[] = {
        {"unpacked", "/dev/mtdblock0 / jffs2 rw 0 0\n", 0, "begin to check\nfirmware is ok\n"},
        {"failed", nullptr, 255, "scan mounts failed\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        kd::add_mtd(0, "firmware");
        kd::program(0, 0, image, sizeof image);
        // Without this call the file is absent, which is what makes the scan of the mounts fail.
        if (c.mounts != nullptr)
            kd::set_file("/proc/mounts", c.mounts);
        run_result r = run_main({"uncompress"});
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(static_cast<unsigned char>(r.status), c.status);
        EXPECT_EQ(kd::log_text(), START + c.log);
        // No program is started in the good case either, because the table lists nothing to
        // unpack.
        EXPECT_TRUE(kd::spawn_calls().empty());
    }
}

TEST_F(Main, RestoreEndsWithZeroAfterItsDeviceCommands) {
    // No modem, no "fota", no display: every step fails and the status is 0.
    setenv("QMI_MODEM_SOCKET", "/nonexistent/qmi-modem.sock", 1);
    kd::provide_dir("/2ndfile/");
    run_result r = run_main({"restore"});
    unsetenv("QMI_MODEM_SOCKET");
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kd::log_text(), START + std::string("qmi message library not initialized.") +
                                  "scan partition failed\nrestore nv end\n" +
                                  "Release not successful \n");
    // The number of waits is fixed too, so a change to the retries or pauses of "restore" shows up
    // here even when the log stays the same.
    EXPECT_EQ(kd::sleeps().size(), 11u);
    // The three programs run in this order although the steps around them fail: no failure cuts
    // the sequence short.
    EXPECT_EQ(kd::system_calls(),
              std::vector<std::string>({"cfg init", "touch /set dm_usb_debug_mode ", "cfg clear"}));
}

TEST_F(Main, MissingLogDirectoryChangesNothing) {
    // the same commands, with and without "/2ndfile/"
    for (bool with_log : {true, false}) {
        SCOPED_TRACE(with_log);
        kd::reset();
        if (with_log)
            kd::provide_dir("/2ndfile/");
        add_scrub_with_cookie();
        // The three runs share one machine: "get" reads the cookie page that "set" has just
        // written, and the unknown word comes last. Status and output must be the same in both
        // rounds; only the log may differ.
        run_result set = run_main({"set"});
        run_result get = run_main({"get"});
        run_result bad = run_main({"nope"});
        EXPECT_EQ(set.status, 0);
        EXPECT_EQ(get.status, 0);
        EXPECT_EQ(get.out, "43536464\n");
        EXPECT_EQ(bad.status, -1);
        if (!with_log) {
            EXPECT_EQ(kd::log_text(), "");
        }
    }
}

TEST_F(Main, AReaderOfStandardErrorThatWentAwayEndsNothing) {
    // The first block of "scrub" is bad, so the flash layer has lines for
    // standard error, a pipe without reader: the writes fail, the run goes on.
    kd::provide_dir("/2ndfile/");
    // No cookie is programmed beforehand, so the one that "get" prints at the end can only come
    // from the "set" of this test.
    kd::add_mtd(2, "scrub", {8 * 0x20000, 0x20000, 0x800});
    kd::mark_bad(2, 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // With its reading end closed, a write to the pipe raises SIGPIPE, whose default action ends
    // the process. The test therefore also shows that the upgrader does not die of that signal.
    close(ends[0]);
    // Pending text goes to the real standard error before descriptor 2 is exchanged for the pipe.
    fflush(stderr);
    const int saved = dup(2);
    dup2(ends[1], 2);
    close(ends[1]);
    run_result set = run_main({"set"});
    run_result get = run_main({"get"});
    // Standard error is put back before the checks, so nothing reported after this line is lost in
    // the pipe.
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(get.out, "43536464\n");
    EXPECT_NE(kd::log_text().find("success to set fota\n"), std::string::npos) << kd::log_text();
}

// "set" hands over what "firmware" holds: on a device with keys only an
// image that passes the verification of "uncompress"; a refusal leaves the
// cookie as it was. Without keys nothing of "firmware" is read.
TEST_F(Main, SetOnADeviceWithKeysArmsOnlyAVerifiedImage) {
    // The image fills exactly three pages, 3 * 0x800 = 6144 bytes. This is the offset the unsigned
    // case names in its log, where the signature block would begin directly behind the image.
    constexpr uint32_t PAGE = 0x800, BLOCK = 0x20000;
    test_key key, stranger;
    std::string img(3 * PAGE, '\0');
    for (size_t i = 12; i < img.size(); ++i)
        img[i] = static_cast<char>(i * 7);
    // The length counts the body without the 12 header bytes: 6144 - 12 = 6132. The crc covers the
    // same bytes.
    const uint32_t len = static_cast<uint32_t>(img.size() - 12);
    const uint32_t crc = crc32(0, img.data() + 12, len);
    const uint32_t header[3] = {0x12345678, crc, len};
    memcpy(img.data(), header, sizeof header); // little-endian, as the device
    std::string changed = signed_image(img, key);
    // Byte 100 lies in the body, behind the 12 header bytes, so the header still carries the old
    // crc and the check stops there, before any line about the signature.
    changed[100] ^= 1;
    char mismatch[64];
    // The log names the crc calculated from the changed body first and the one stored in the
    // header second.
    snprintf(mismatch, sizeof mismatch, "crctmp %X not match crc %X\n",
             crc32(0, changed.data() + 12, len), crc);
    const std::string set = "Set FOTA cookie.\nSet FOTA cookie done.\nsuccess to set fota\n";
    const std::string checked = "begin to check\n";
    struct case_ {
        const char *what;
        bool keys;
        std::string firmware;        // stored from offset 0; erased behind it
        std::string log;             // after the start message
        bool broken_key = false;     // a second key file that is no key
        const char *floor = nullptr; // the floor file's content
    };
    // Erased flash reads as 0xFF, which explains two of the logs: an unsigned image has ffffffff
    // where the signature's magic belongs, and a missing image has it in place of the mask, so
    // "begin to check" is never reached. With a floor of 5, version 5 passes and 4 fails, and a
    // block made by plain signed_image counts as version 0. A broken key file or an unreadable
    // floor refuses even a well signed image.
    const case_ cases[] = {
        {"no keys, an unsigned image", false, img, set},
        {"no keys, no image", false, "", set},
        {"keys, a signed image", true, signed_image(img, key),
         checked + "signature ok, key " + key.id + "\nfirmware is ok\n" + set},
        {"keys, an unsigned image", true, img,
         checked + "no signature block at offset 6144: magic ffffffff\nfailed to set fota\n"},
        {"keys, signed by another key", true, signed_image(img, stranger),
         checked + "signature key " + stranger.id + " not installed\nfailed to set fota\n"},
        {"keys, changed after its flashing", true, changed,
         checked + mismatch + "failed to set fota\n"},
        {"keys, no image", true, "", "mask not match ffffffff\nfailed to set fota\n"},
        {"keys, one of them no key", true, signed_image(img, key),
         "key file '/etc/upgrader/keys/broken.pem' is not an ed25519 public key\n"
         "failed to set fota\n",
         true},
        // The stored image against the floor, as "uncompress" would judge it.
        {"keys, floor 5, an image at it", true, signed_image_at(img, key, 5),
         checked + "signature ok, key " + key.id + "\nfirmware is ok\n" + set, false, "5\n"},
        {"keys, floor 5, an image below it", true, signed_image_at(img, key, 4),
         checked + "image security version 4 is below the floor 5 (built-in 5, stored 0)\n" +
             "failed to set fota\n",
         false, "5\n"},
        {"keys, floor 5, an old block", true, signed_image(img, key),
         checked + "image security version 0 is below the floor 5 (built-in 5, stored 0)\n" +
             "failed to set fota\n",
         false, "5\n"},
        {"keys, a floor file that is no number", true, signed_image_at(img, key, 5),
         "'/etc/upgrader/floor' holds no security floor of decimal digits (0 to 4294967295) on "
         "one line: 'five\\n'\nfailed to set fota\n",
         false, "five\n"},
        {"no keys, a floor file", false, img, set, false, "5\n"},
    };
    // Cases without keys follow cases with them, so each round relies on kd::reset to remove the
    // key and floor files of the round before.
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        kd::add_mtd(0, "firmware", {16 * BLOCK, BLOCK, PAGE});
        if (!c.firmware.empty())
            kd::program(0, 0, c.firmware.data(), c.firmware.size());
        kd::add_mtd(2, "scrub", {8 * BLOCK, BLOCK, PAGE});
        if (c.keys)
            install_key("release.pem", key);
        if (c.broken_key)
            put_policy_file("keys/broken.pem", "not a key\n");
        if (c.floor != nullptr)
            put_policy_file("floor", c.floor);
        run_result r = run_main({"set"});
        EXPECT_EQ(r.status, 0);
        // The expectation for the cookie is derived from the expected log: the case is armed if
        // its log ends with the three lines of a successful "set". The size is compared first
        // because the unsigned subtraction would wrap for a shorter log.
        const bool armed = c.log.size() >= set.size() &&
                           c.log.compare(c.log.size() - set.size(), set.size(), set) == 0;
        EXPECT_EQ(kd::log_text(), START + c.log);
        const std::vector<uint8_t> &scrub = kd::flash(2);
        // No cookie was programmed in this test, so after a refusal the first four bytes are still
        // erased.
        const std::vector<uint8_t> want =
            armed ? std::vector<uint8_t>{0x43, 0x53, 0x64, 0x64} : std::vector<uint8_t>(4, 0xFF);
        EXPECT_EQ(std::vector<uint8_t>(scrub.begin(), scrub.begin() + 4), want);
        if (!armed) {
            EXPECT_EQ(kd::write_calls(2), 0u) << "the cookie as it was";
        }
        if (!c.keys) {
            EXPECT_EQ(kd::read_calls(0), 0u) << "nothing of firmware is read";
        }
        // Refused runs must close everything they opened as well.
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

// ---- one upgrader at a time ----------------------------------------------

// The lock as another upgrader would hold it: a descriptor of its own.
struct held_lock : fd_guard {
    held_lock() : fd_guard(open(kd::lock_file().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    }
};

// Whether someone holds the lock now (tried without waiting, then let go).
bool lock_is_held() {
    int fd = open(kd::lock_file().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Only EWOULDBLOCK means that someone else has the lock; other failures count as not held. The
    // result is taken before close, which may change errno and also drops a lock this attempt
    // obtained.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Every device of the machine the commands touch: an image in "firmware",
// "fota", "scrub" with the cookie, the NV item folder and standard input.
void add_whole_machine() {
    kd::provide_dir("/2ndfile/");
    kd::provide_dir("/tmp/nv/");
    kd::provide_file("/tmp/bin.tgz");
    const kd::geometry g{8 * 0x20000, 0x20000, 0x800};
    kd::add_mtd(0, "firmware", g);
    const unsigned char image[12 + 1] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    kd::program(0, 0, image, sizeof image);
    kd::add_mtd(1, "fota", g);
    add_scrub_with_cookie();
    kd::set_file("/proc/mounts", "/dev/mtdblock0 / jffs2 rw 0 0\n");
    // One full page for standard input: the 13 image bytes, then zeros. The header gives a body of
    // one byte, so the zeros are only padding.
    std::string page(0x800, '\0');
    page.replace(0, sizeof image, reinterpret_cast<const char *>(image), sizeof image);
    kd::stdin_script({{page}});
}

TEST_F(Main, ACommandThatChangesThingsIsRefusedWhileAnotherHoldsTheLock) {
    struct case_ {
        std::vector<std::string> words;
        int status; // as the parent sees it
        bool exited;
        std::string log;
        const lcd_text_picture *picture; // what the display shows, if anything
    };
    const std::string refused = "another upgrader is running\n";
    // The refusal looks different to the caller by command: flashing exits with 255, "uncompress"
    // returns 255, and the others return 0, so for those only the log tells of it.
    const case_ cases[] = {
        {{}, 255, true, refused + "upgrader exit\n", nullptr},
        {{"uncompress"}, 255, false, refused, nullptr},
        // its caller sees the failure, as for a restore that failed
        {{"restore"}, 0, false, refused, &gImage_failed},
        {{"backup"}, 0, false, refused, nullptr},
        {{"set"}, 0, false, refused, nullptr},
        {{"clear"}, 0, false, refused, nullptr},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.words.empty() ? "flashing" : c.words[0]);
        kd::reset();
        add_whole_machine();
        // The size lets the double keep the whole argument of a draw call, which is copied out
        // again below to compare the picture.
        kd::add_device("/dev/oled", sizeof(lcd_draw_args));
        // Copies taken before the run, since the contents of all three partitions must afterwards
        // be identical byte for byte.
        const std::vector<uint8_t> firmware = kd::flash(0), fota = kd::flash(1),
                                   scrub = kd::flash(2);
        const size_t input = kd::stdin_left();
        run_result r;
        {
            // The inner scope lets the other holder go before the open descriptors are counted.
            held_lock other;
            setenv("QMI_MODEM_SOCKET", "/nonexistent/qmi-modem.sock", 1);
            r = run_main(c.words);
            unsetenv("QMI_MODEM_SOCKET");
        }
        EXPECT_EQ(r.exited, c.exited);
        EXPECT_EQ(static_cast<unsigned char>(r.status), c.status);
        EXPECT_EQ(kd::log_text(), START + c.log);
        EXPECT_EQ(r.out, "");
        // Nothing was touched: no flash, no input, no progress, no program.
        EXPECT_EQ(kd::flash(0), firmware);
        EXPECT_EQ(kd::flash(1), fota);
        EXPECT_EQ(kd::flash(2), scrub);
        for (int index = 0; index < 3; ++index)
            EXPECT_EQ(kd::write_calls(index) + kd::read_calls(index), 0u) << index;
        EXPECT_EQ(kd::stdin_left(), input);
        EXPECT_EQ(kd::read_text("/tmp/nv/tmp_upload_upgrade_file_progress"), "");
        EXPECT_TRUE(kd::system_calls().empty());
        EXPECT_TRUE(kd::spawn_calls().empty());
        EXPECT_EQ(kd::open_descriptors(), 0u);
        const std::vector<kd::ioctl_call> &drawn = kd::device_ioctls("/dev/oled");
        // Must stop the test on a mismatch, as drawn[0] is read next. Only "restore" draws, and it
        // draws once.
        ASSERT_EQ(drawn.size(), c.picture != nullptr ? 1u : 0u);
        if (c.picture != nullptr) {
            lcd_draw_args args{};
            memcpy(&args, drawn[0].arg.data(), sizeof args);
            EXPECT_TRUE(lcd_frame_shows(args, *c.picture));
        }
    }
}

// "get" changes nothing and so runs beside another upgrader, with the same output and log as when
// the lock is free.
TEST_F(Main, GetReadsTheCookieWhileTheLockIsHeld) {
    kd::provide_dir("/2ndfile/");
    add_scrub_with_cookie();
    held_lock other;
    run_result r = run_main({"get"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "43536464\n");
    EXPECT_EQ(kd::log_text(), std::string(START) + "Read FOTA cookie.\nRead FOTA cookie done.\n");
}

// Descriptors of the lock file that a program started now would inherit.
int inherited_lock_descriptors() {
    int inherited = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminating null, so one byte is kept free for it. A number that is not
        // open gives -1 and is skipped.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (kd::lock_file() == target && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            ++inherited;
    }
    return inherited;
}

TEST_F(Main, TheLockIsHeldToTheEndAndNotHandedToThePrograms) {
    // The programs the flashing and "restore" run see the lock held, and
    // have no descriptor of it; afterwards the lock is free again.
    struct case_ {
        std::vector<std::string> words;
        size_t programs;
    };
    // The least number of programs each run must start. Without it, a run that started none would
    // pass, as two empty lists are equal.
    const case_ cases[] = {{{}, 1}, {{"restore"}, 3}};
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.words.empty() ? "flashing" : c.words[0]);
        kd::reset();
        add_whole_machine();
        std::vector<std::string> seen;
        // The hook runs while the upgrader is in the middle of its work and records a command only
        // if both conditions hold. The probe's own open and close do not release the upgrader's
        // lock, which belongs to another file description. Comparing seen with all system calls
        // then proves it for every command.
        kd::on_system([&](const std::string &command) {
            if (lock_is_held() && inherited_lock_descriptors() == 0)
                seen.push_back(command);
            return 0;
        });
        setenv("QMI_MODEM_SOCKET", "/nonexistent/qmi-modem.sock", 1);
        run_main(c.words);
        unsetenv("QMI_MODEM_SOCKET");
        EXPECT_GE(seen.size(), c.programs);
        EXPECT_EQ(seen, kd::system_calls());
        // Holds for the flashing too, which leaves main through exit() and not by returning.
        EXPECT_FALSE(lock_is_held());
    }
}

TEST_F(Main, ALockLeftByAKilledHolderBlocksNothing) {
    kd::provide_dir("/2ndfile/");
    add_scrub_with_cookie();
    const std::string path = kd::lock_file();
    // The pipe tells the parent when the child has the lock; without it the parent could go on
    // before flock was called.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_CREAT, 0600);
        // The child leaves through _exit, so it neither runs the test program's exit handlers nor
        // writes out its copy of buffered output.
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        char c = 'x';
        if (::write(ready[1], &c, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    // With the parent's writing end closed, a child that fails early makes the read return 0 and
    // the assertion fail, where it would otherwise wait forever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_TRUE(lock_is_held());
    // SIGKILL gives the holder no chance to clean up, so the file stays and only the kernel drops
    // the lock.
    kill(holder, SIGKILL);
    int status = 0;
    // The run must wait until the child is gone, since its descriptor may keep the lock until
    // then.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status));

    run_result r = run_main({"clear"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kd::log_text(), std::string(START) + "Reset FOTA cookie.\nReset FOTA cookie done.\n"
                                                   "success to reset fota\n");
    const std::vector<uint8_t> &f = kd::flash(2);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 4), std::vector<uint8_t>(4, 0));
    EXPECT_FALSE(lock_is_held());
}

TEST_F(Main, TheLockFileIsNeverFollowedAndIsTheOwnersAlone) {
    kd::provide_dir("/2ndfile/");
    add_scrub_with_cookie();
    // A link planted where the lock file goes: refused like a held lock,
    // with its own line, and the link's target stays as it was.
    const std::string path = kd::lock_file();
    const std::string target = path + ".target";
    // The link's target does not exist. An open that followed the link with O_CREAT would create
    // it, so its absence further down proves that the link was not followed.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    run_result r = run_main({"clear"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kd::log_text(), std::string(START) +
                                  "can not open lock '/run/upgrader.lock' (Too many levels of "
                                  "symbolic links)\n");
    EXPECT_EQ(access(target.c_str(), F_OK), -1);
    const std::vector<uint8_t> &f = kd::flash(2);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 4),
              (std::vector<uint8_t>{0x43, 0x53, 0x64, 0x64}));

    // A fresh lock file: mode 0600 (a umask may take more, never give more).
    ASSERT_EQ(unlink(path.c_str()), 0);
    // With a umask of 0 the file shows exactly the mode that was asked for. Under 077, a request
    // for 0666 would also give 0600 and the check would prove nothing. The old mask is restored
    // right after the run.
    const mode_t mask = umask(0);
    r = run_main({"set"});
    umask(mask);
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Main, ALockFileThatIsNotRootsIsNotUsed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give the file another owner (upgrade-lock shows it)";
    kd::provide_dir("/2ndfile/");
    add_scrub_with_cookie();
    const std::string path = kd::lock_file();
    // O_EXCL makes sure that the file is new here. It is closed without being locked, so the
    // refusal can only come from its owner.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
    run_result r = run_main({"clear"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kd::log_text(), std::string(START) + "lock '/run/upgrader.lock' is not root's\n");
    const std::vector<uint8_t> &f = kd::flash(2);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 4),
              (std::vector<uint8_t>{0x43, 0x53, 0x64, 0x64}));
}

TEST_F(Main, AFifoAtTheLockPathDoesNotHoldTheCommand) {
    kd::provide_dir("/2ndfile/");
    add_scrub_with_cookie();
    const std::string path = kd::lock_file();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Without a writer, a blocking open would never return: the alarm ends the test instead.
    alarm(10);
    run_result r = run_main({"clear"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kd::log_text(), std::string(START) + "Reset FOTA cookie.\nReset FOTA cookie done.\n"
                                                   "success to reset fota\n");
    // The FIFO serves as the lock: held by another, it keeps the next command out.
    int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    r = run_main({"set"});
    alarm(0);
    close(holder);
    EXPECT_EQ(r.status, 0);
    // There is no reset between the two runs, so the log holds both, each with its own start
    // message.
    EXPECT_EQ(kd::log_text(), std::string(START) +
                                  "Reset FOTA cookie.\nReset FOTA cookie done.\n"
                                  "success to reset fota\n" +
                                  START + "another upgrader is running\n");
    const std::vector<uint8_t> &f = kd::flash(2);
    // Still the zeros that "clear" wrote: the refused "set" has not put the cookie back.
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 4), std::vector<uint8_t>(4, 0));
}

// No descriptor the upgrader opens is handed on to a program it runs (the
// notifier, cfg, tar): each open asks for O_CLOEXEC.
TEST_F(Main, EveryDescriptorIsClosedForThePrograms) {
    setenv("QMI_MODEM_SOCKET", "/nonexistent/qmi-modem.sock", 1);
    const kd::geometry small{8 * 0x4000, 0x4000, 0x800};
    // A header with the mask, then body bytes: three pages.
    std::string image = std::string("\x78\x56\x34\x12\0\0\0\0", 8);
    const uint32_t len = 3 * 0x800 - 12;
    for (int i = 0; i < 4; ++i)
        image.push_back(static_cast<char>(len >> (8 * i)));
    image.resize(3 * 0x800, 'x');
    const std::vector<std::vector<std::string>> runs = {{},      {"backup"}, {"restore"},   {"get"},
                                                        {"set"}, {"clear"},  {"uncompress"}};
    // For "uncompress": an image with an empty table, verified and walked.
    const unsigned char stored[12 + 1] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    for (const auto &words : runs) {
        SCOPED_TRACE(words.empty() ? "flashing" : words[0]);
        kd::reset();
        kd::provide_dir("/2ndfile/");
        kd::provide_dir("/tmp/nv/");
        kd::add_device("/dev/oled");
        kd::add_mtd(0, "firmware", small);
        kd::add_mtd(1, "fota", small);
        kd::add_mtd(2, "scrub", small);
        kd::stdin_script({{image}});
        kd::program(0, 0, stored, sizeof stored);
        kd::set_file("/proc/mounts", "/dev/mtdblock0 / jffs2 rw 0 0\n");
        // The result is ignored on purpose: some runs may fail on this machine, and only the flags
        // of the files they opened matter.
        run_main(words);
        // Keeps the loop from passing because there was little or nothing to look at.
        ASSERT_GT(kd::open_calls().size(), 3u);
        for (const kd::open_call &c : kd::open_calls())
            EXPECT_NE(c.flags & O_CLOEXEC, 0) << c.path;
    }
    unsetenv("QMI_MODEM_SOCKET");
}

class Uplog : public kd::machine {};

TEST_F(Uplog, AppendsExactlyWhatIsFormatted) {
    kd::provide_dir("/2ndfile/");
    // Without a newline in the format none is added, so the next message continues on the same
    // line. The empty message in between leaves no trace.
    uplog_write("qmi message library not initialized.");
    uplog_write("mask:%x, crc:%X, len:%d\n", 0x12345678u, 0xabcdefu, -3);
    uplog_write("%s", "");
    uplog_write("tail");
    EXPECT_EQ(kd::log_text(),
              "qmi message library not initialized.mask:12345678, crc:ABCDEF, len:-3\ntail");
}

TEST_F(Uplog, KeepsWhatTheLogHeldBefore) {
    const std::string dir = kd::provide_dir("/2ndfile/");
    // Written with plain stdio at the path provide_dir returns, so the old content does not depend
    // on uplog_write.
    FILE *f = fopen((dir + "/uplog").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("earlier run\n", f);
    fclose(f);
    uplog_write("next %d\n", 2);
    EXPECT_EQ(kd::log_text(), "earlier run\nnext 2\n");
}

TEST_F(Uplog, MessagesOfEveryLengthArriveWhole) {
    // Short messages are formatted in memory, longer ones onto the file.
    kd::provide_dir("/2ndfile/");
    std::string expected;
    // Four lengths lie around 512: a buffer of that size holds 511 characters and the closing
    // null, but not 512. The brackets and the newline take three, hence length - 3 for the word.
    for (size_t length : {510u, 511u, 512u, 513u, 5000u}) {
        // The letter changes with the length, 'q' for 510 and 'r' for 511, so a piece of one
        // message inside another would be noticed.
        const std::string word(length - 3, static_cast<char>('a' + length % 26));
        uplog_write("<%s>\n", word.c_str());
        expected += "<" + word + ">\n";
        EXPECT_EQ(kd::log_text(), expected) << length;
    }
}

TEST_F(Uplog, WithoutTheDirectoryNothingIsCreated) {
    uplog_write("dropped\n");
    EXPECT_EQ(kd::log_text(), "");
    // the directory is not created either: providing it now shows no log
    kd::provide_dir("/2ndfile/");
    EXPECT_EQ(kd::log_text(), "");
}

} // namespace
