// The policy of a build without signature support (UPGRADER_SIGNATURES=OFF): it checks
// nothing, so a device with keys installed refuses every image; without keys it works as ever.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/trust.h"
#include "kdouble/kdouble.h"

namespace {

class Unsupported : public kd::machine {
  protected:
    // The test also calls this by hand after each kd::reset(), to set up the machine and the
    // folder again.
    void SetUp() override {
        kd::machine::SetUp();
        kd::provide_dir("/2ndfile/");
    }
};

// Each case lays out a key folder and states load_image_trust()'s result and the exact log text.
// "release.PEM" counts as no key, so the suffix is matched with its case.
TEST_F(Unsupported, KeysRefuseEveryImageAndNoKeysCheckNothing) {
    struct case_ {
        const char *what;
        std::vector<std::string> files; // under /etc/upgrader/keys
        int loaded;
        std::string logged;
    } cases[] = {
        {"no key folder", {}, 0, ""},
        {"no *.pem file",
         {"README", "release.PEM"},
         -1,
         "key folder '/etc/upgrader/keys' holds no *.pem key, every image refused\n"},
        {"a key",
         {"release.pem"},
         -1,
         "keys in '/etc/upgrader/keys' but this upgrader checks no signatures\n"},
        {"a key writable by others",
         {"release.pem", "writable:other.pem"},
         -1,
         "'/etc/upgrader/keys/other.pem' is writable by others, not trusted\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        // gtest runs SetUp() once for the whole test, so every case starts over here; otherwise
        // keys and log text of the case before could reach the next.
        kd::reset();
        SetUp();
        // An empty list creates no folder at all, which is the "no key folder" case.
        if (!c.files.empty()) {
            // As a root file system holds them, whatever the umask.
            const std::string top = kd::provide_dir("/etc/upgrader/");
            const std::string dir = top + "/keys";
            std::filesystem::create_directories(dir);
            std::filesystem::permissions(top, std::filesystem::perms(0755));
            std::filesystem::permissions(dir, std::filesystem::perms(0755));
            for (std::string name : c.files) {
                // "writable:" is a mark of this table, not part of the file's name:
                // "writable:other.pem" creates other.pem with mode 0666, the others get 0644.
                const bool writable = name.rfind("writable:", 0) == 0;
                if (writable)
                    name.erase(0, strlen("writable:"));
                std::ofstream(dir + "/" + name) << "-----BEGIN PUBLIC KEY-----\n";
                std::filesystem::permissions(dir + "/" + name,
                                             std::filesystem::perms(writable ? 0666 : 0644));
            }
        }
        // Starts as a non-null value that must never be followed, so the nullptr check below
        // proves that load_image_trust() set the pointer, on refusal as well.
        image_trust *trust = reinterpret_cast<image_trust *>(1);
        EXPECT_EQ(load_image_trust(&trust), c.loaded);
        EXPECT_EQ(trust, nullptr);
        // Finishing with a null trust has to give 0 even after a refused load: the refusal is
        // reported by load_image_trust() alone.
        EXPECT_EQ(finish_image_check(trust), 0);
        EXPECT_EQ(kd::log_text(), c.logged);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

} // namespace
