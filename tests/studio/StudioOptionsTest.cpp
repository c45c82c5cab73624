// The studio's command line: what each mistake is called, and what a good line sets.
#include "tools/studio/StudioOptions.h"

#include <gtest/gtest.h>

namespace
{
TEST(StudioOptions, NamesEachMistake)
{
    // An unknown option is reported whether or not a value follows it, and also after valid pairs.
    // An option at the end of the line without its value is named in the message. Asking for help
    // takes the same path, with "help" as the error text.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus", "value"}, "unknown option --bogus"},
        {{"--email", "a@example.com", "-x"}, "unknown option -x"},
        {{"song.wav"}, "unknown option song.wav"},
        {{"--email"}, "missing value for --email"},
        {{"--name", "Set", "--seconds"}, "missing value for --seconds"},
        {{"--format", "mp3"}, "--format must be lossless or opus"},
        {{"--block", "1.5"}, "--block must be a whole number between 1 and 65536"},
        {{"--help"}, "help"},
        {{"--rate", "48000", "-h"}, "help"},
    };
    for (const auto& [args, error] : cases)
    {
        const auto parsed = studio::parseStudioOptions(args);
        // A failed parse must leave options empty, so a caller can test that before reading the
        // error.
        EXPECT_FALSE(parsed.options) << args[0];
        EXPECT_EQ(parsed.error, error) << args[0];
    }
}

TEST(StudioOptions, GoodLineSetsEveryField)
{
    const auto parsed = studio::parseStudioOptions(
        {"--base", "http://127.0.0.1:9", "--email", "s@example.com", "--code", "12345678", "--name",
         "Night set", "--format", "opus", "--rate", "44100", "--block", "256", "--seconds", "2.5"});
    // Stops the test here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto& o = *parsed.options;
    EXPECT_EQ(o.base, "http://127.0.0.1:9");
    EXPECT_EQ(o.email, "s@example.com");
    EXPECT_EQ(o.code, "12345678");
    EXPECT_EQ(o.name, "Night set");
    EXPECT_TRUE(o.opus);
    // Both 44100 and 2.5 are exact in binary, so the doubles can be compared for equality.
    EXPECT_EQ(o.rate, 44100.0);
    EXPECT_EQ(o.block, 256);
    EXPECT_EQ(o.seconds, 2.5);
}
} // namespace
