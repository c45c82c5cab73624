// The admin command's pure parts: its table, times and durations, and the service's environment file.
#include "service/admin/AdminTable.h"
#include "service/admin/EnvFile.h"

#include <gtest/gtest.h>

using namespace breloportal;

TEST(AdminTable, ColumnsLineUpByCharactersWithoutTrailingBlanks)
{
    const AdminTable t{{"NAME", "ACCOUNT", "LINES"},
                       {{"Café live", "jo@example.org", "3"},
                        {"Night", "a@b.org", ""},
                        {"Ünïcödé wide name", "x@y.z", "12"}}};
    EXPECT_EQ(renderTable(t), "NAME               ACCOUNT         LINES\n"
                              "Café live          jo@example.org  3\n"
                              "Night              a@b.org\n"
                              "Ünïcödé wide name  x@y.z           12\n");
    EXPECT_EQ(renderTable(AdminTable{{"TIME", "USER"}, {}}), "TIME  USER\n");
}

TEST(AdminTable, TimesAndDurations)
{
    EXPECT_EQ(adminTime(0), "-");
    // Milliseconds since the epoch, shown in UTC: 1798761600 s is midnight, and the other 12011 s
    // are 3 h 20 min 11 s.
    EXPECT_EQ(adminTime(1798773611000), "2027-01-01 03:20:11");
    EXPECT_EQ(isoTime(1798773611000), "2027-01-01T03:20:11Z");
    // Negative spans clamp to zero and fractions are cut off. From a minute up, two units show,
    // the second padded: 11220 s is 3 h and 420 s, hence 3h 07m.
    const std::vector<std::pair<std::int64_t, std::string>> durations = {
        {-5, "0s"},           {999, "0s"},           {45'000, "45s"},        {60'000, "1m 00s"},
        {725'000, "12m 05s"}, {3'600'000, "1h 00m"}, {11'220'000, "3h 07m"}, {187'200'000, "2d 04h"}};
    for (const auto& [ms, text] : durations)
        EXPECT_EQ(adminDuration(ms), text) << ms;
}

TEST(EnvFile, ReadsTheServiceSettings)
{
    std::string error;
    // Blanks around name and value, a leading export and enclosing quotes are dropped, while an
    // empty value still counts as a setting.
    const auto settings = parseEnvFile("# Settings\n\nBRELO_STORE=postgresql://brelo@db/brelo\n"
                                       "  BRELO_DEV = 1 \nexport BRELO_PORT=8080\nBRELO_NAME=\"two words\"\n"
                                       "BRELO_Q='single'\nBRELO_EMPTY=\n; also a comment\n",
                                       error);
    ASSERT_TRUE(settings) << error;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"BRELO_STORE", "postgresql://brelo@db/brelo"},
        {"BRELO_DEV", "1"},
        {"BRELO_PORT", "8080"},
        {"BRELO_NAME", "two words"},
        {"BRELO_Q", "single"},
        {"BRELO_EMPTY", ""}};
    EXPECT_EQ(*settings, expected);
}

TEST(EnvFile, ALineThatIsNoSettingIsNamed)
{
    // One bad line rejects the whole text despite the valid first line; lines count from 1.
    for (const auto* text : {"A=1\nnot a setting\n", "A=1\n=value\n", "A=1\nBAD NAME=x\n"})
    {
        std::string error;
        EXPECT_FALSE(parseEnvFile(text, error)) << text;
        EXPECT_EQ(error, "line 2 is not NAME=value") << text;
    }
}
