#include <gtest/gtest.h>

int upgrader_main(int argc, char **argv);

TEST(Main, PlaceholderUnrecognisedWord)
{
    char prog[] = "upgrader", word[] = "nonsense";
    char *argv[] = {prog, word, nullptr};
    EXPECT_EQ(upgrader_main(2, argv), -1);
}
