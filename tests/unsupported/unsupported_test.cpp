// The policy of a build without signature support (UPGRADER_SIGNATURES=OFF): it checks
// nothing, so a device with keys installed refuses every image; without keys it works as ever.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "image/trust.h"
#include "kdouble/kdouble.h"

namespace {

class Unsupported : public kd::machine {
  protected:
    void SetUp() override {
        kd::machine::SetUp();
        kd::provide_dir("/2ndfile/");
    }
};

TEST_F(Unsupported, KeysRefuseEveryImageAndNoKeysCheckNothing) {
    struct case_ {
        const char *what;
        std::vector<std::string> files; // under /etc/upgrader/keys
        int loaded;
        std::string logged;
    } cases[] = {
        {"no key folder", {}, 0, ""},
        {"no *.pem file", {"README"}, 0, ""},
        {"a key",
         {"release.pem"},
         -1,
         "keys in '/etc/upgrader/keys' but this upgrader checks no signatures\n"},
    };
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.what);
        kd::reset();
        SetUp();
        if (!c.files.empty()) {
            const std::string dir = kd::provide_dir("/etc/upgrader/") + "/keys";
            std::filesystem::create_directories(dir);
            for (const std::string &name : c.files)
                std::ofstream(dir + "/" + name) << "-----BEGIN PUBLIC KEY-----\n";
        }
        image_trust *trust = reinterpret_cast<image_trust *>(1);
        EXPECT_EQ(load_image_trust(&trust), c.loaded);
        EXPECT_EQ(trust, nullptr);
        EXPECT_EQ(finish_image_check(trust), 0);
        EXPECT_EQ(kd::log_text(), c.logged);
        EXPECT_EQ(kd::open_descriptors(), 0u);
    }
}

} // namespace
