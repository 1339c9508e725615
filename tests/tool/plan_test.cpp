// The plan of image create: the layout and the refusals worked out from the payloads' sizes
// alone. The sources named do not exist, so a plan that touched a file would fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_create.h"

namespace {

create_entry payload_entry(const std::string &name, uint32_t flags) {
    create_entry entry;
    entry.name = name;
    entry.flags = flags;
    entry.source = "/nonexistent/" + name;
    return entry;
}

create_entry test_entry(const std::string &name, uint32_t flags, int32_t offset, int32_t length) {
    create_entry entry = payload_entry(name, flags);
    entry.fixed = true;
    entry.offset = offset;
    entry.length = length;
    return entry;
}

// The layout entries the opened sources would give: one for each payload.
std::vector<layout_entry> sized_for(const create_options &options) {
    std::vector<layout_entry> sized;
    for (size_t i = 0; i < options.entries.size(); ++i)
        if (!options.entries[i].fixed)
            sized.push_back({i, options.entries[i].name, options.entries[i].flags, false, 0, 0});
    return sized;
}

TEST(ImagePlan, PayloadsFollowTheTableAndTheImageIsAtLeastOnePage) {
    create_options options;
    options.entries = {payload_entry("system", PTN_FLAG_CLEAR), test_entry("cache", 1, -4, 70000),
                       payload_entry("modem", 0)};
    image_plan plan;
    ASSERT_EQ(plan_image(options, {5, 100}, sized_for(options), 7, &plan), 0);
    // header 12, three entries and the terminating one: the first payload at 124
    ASSERT_EQ(plan.table.size(), 3u);
    EXPECT_EQ(plan.table[0].offset, 124);
    EXPECT_EQ(plan.table[0].length, 5);
    EXPECT_EQ(plan.table[1].offset, -4);
    EXPECT_EQ(plan.table[1].length, 70000);
    EXPECT_EQ(plan.table[2].offset, 129);
    EXPECT_EQ(plan.table[2].length, 100);
    EXPECT_EQ(plan.end, 124u + 5 + 100 + 7);
    EXPECT_EQ(plan.size, 2048u);
    EXPECT_EQ(plan.len, 2036u);
    EXPECT_EQ(plan.covered, 2036u);

    ASSERT_EQ(plan_image(options, {5, 3000}, sized_for(options), 0, &plan), 0);
    EXPECT_EQ(plan.size, 124u + 5 + 3000);
}

TEST(ImagePlan, LenAndSizeAsTheTestOptionsAskForThem) {
    create_options options;
    options.no_table = true;
    options.size = 21;
    options.len_delta = -6;
    image_plan plan;
    ASSERT_EQ(plan_image(options, {}, {}, 9, &plan), 0);
    EXPECT_EQ(plan.end, 21u);
    EXPECT_EQ(plan.size, 21u);
    EXPECT_EQ(plan.len, 3u);
    EXPECT_EQ(plan.covered, 3u);
    options.len_delta = 1;
    ASSERT_EQ(plan_image(options, {}, {}, 9, &plan), 0);
    EXPECT_EQ(plan.len, 10u);
    EXPECT_EQ(plan.covered, 9u); // the checksum covers the bytes that are there
}

TEST(ImagePlan, RefusesWhatNoImageCanHold) {
    ed25519_key key; // only looked at for being given
    const struct {
        const char *what;
        void (*shape)(create_options *);
        std::vector<uint64_t> sizes;
    } cases[] = {
        {"a payload ending past the last offset", [](create_options *) {}, {0x7fffffc0}},
        {"--test-size below the payloads", [](create_options *o) { o->size = 100; }, {200}},
        {"an entry outside the checksummed bytes",
         [](create_options *o) {
             o->entries[0].flags = PTN_FLAG_COMPRESSED;
             o->set_len = true;
             o->len = 60;
         },
         {10}},
        {"a signed image whose len does not cover it",
         [](create_options *o) { o->len_delta = -1; },
         {10}},
    };
    for (const auto &c : cases) {
        create_options options;
        options.entries = {payload_entry("system", 0)};
        options.sign_key = &key;
        c.shape(&options);
        image_plan plan;
        EXPECT_EQ(plan_image(options, c.sizes, sized_for(options), 0, &plan), 1) << c.what;
        EXPECT_TRUE(plan.table.empty()) << c.what;
    }
}

} // namespace
