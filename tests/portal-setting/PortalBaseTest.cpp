/*
 * Checks how the portal's base address is chosen: the environment variable first, then the first
 * line of a setting file, then the built-in address, with a note when a setting is refused. The
 * plain tests pass the variable, the file's text and the paths in as arguments. The fixture tests
 * run the same choice through the process's real environment and a file in a scratch folder. The
 * watch keeps its last reading until the file's time or size changes, so its test sets write times
 * by hand and depends on the order of its steps.
 */
#include "link/PortalBase.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace
{
const std::string kBuiltIn = "https://portal.built.in";
// Never opened by these tests; it is only the name that a note has to mention.
const std::string kPath = "/home/u/.config/am-brelo/portal.url";

struct Case
{
    const char* what;
    // Null means the variable is not set, as getenv reports it; an empty string has to be treated
    // the same way.
    const char* variable;
    // No value means there is no file, while an empty string is a file with nothing in it. Both
    // lead to the built-in address.
    std::optional<std::string> setting;
    std::string url;
    // True only where a setting was present and refused. A blank first line counts as no setting,
    // so it falls back silently.
    bool noted;
};

TEST(PortalBase, ChoosesVariableThenSettingThenBuiltIn)
{
    const Case cases[] = {
        {"variable wins over a good setting", "http://127.0.0.1:9000//", "https://other.example",
         "http://127.0.0.1:9000", false},
        {"variable wins over a bad setting, no note", "http://127.0.0.1:9000", "not a url",
         "http://127.0.0.1:9000", false},
        {"variable keeps its blanks", " http://a.example ", std::nullopt, " http://a.example ", false},
        {"empty variable is unset", "", "https://portal.example.org", "https://portal.example.org", false},
        {"setting, one line", nullptr, "https://portal.example.org\n", "https://portal.example.org", false},
        {"setting trimmed, slashes dropped, later lines ignored", nullptr,
         "  http://127.0.0.1:8080//  \r\nhttps://x.example\n", "http://127.0.0.1:8080", false},
        {"setting with a path", nullptr, "https://example.org/portal/", "https://example.org/portal", false},
        {"no scheme", nullptr, "portal.example.org", kBuiltIn, true},
        {"other scheme", nullptr, "ftp://portal.example.org", kBuiltIn, true},
        {"no host", nullptr, "http://", kBuiltIn, true},
        {"no host before the path", nullptr, "https:///rooms", kBuiltIn, true},
        {"blank inside", nullptr, "http://portal example.org", kBuiltIn, true},
        {"control character inside", nullptr, std::string("http://portal\x01.org"), kBuiltIn, true},
        {"longer than 2048 characters", nullptr, "https://a.example/" + std::string(2048, 'p'), kBuiltIn,
         true},
        {"first line blank", nullptr, "\nhttps://portal.example.org\n", kBuiltIn, false},
        {"empty file", nullptr, "", kBuiltIn, false},
        {"no file", nullptr, std::nullopt, kBuiltIn, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto chosen = qvbrelo::choosePortalBase(c.variable, c.setting, kPath, kBuiltIn);
        EXPECT_EQ(chosen.url, c.url);
        if (c.noted)
            EXPECT_NE(chosen.note.find(kPath), std::string::npos) << chosen.note;
        else
            EXPECT_EQ(chosen.note, "");
    }
}

TEST(PortalBase, SettingPathFollowsXdgConfigHome)
{
    EXPECT_EQ(qvbrelo::portalCaPath("/cfg", "/home/u"), "/cfg/am-brelo/portal.ca");
    EXPECT_EQ(qvbrelo::portalCaPath(nullptr, "/home/u"), "/home/u/.config/am-brelo/portal.ca");
    // With neither folder known there is no path to build, and the empty string says so.
    EXPECT_EQ(qvbrelo::portalCaPath(nullptr, nullptr), "");
    EXPECT_EQ(qvbrelo::portalSettingPath("/cfg", "/home/u"), "/cfg/am-brelo/portal.url");
    EXPECT_EQ(qvbrelo::portalSettingPath(nullptr, "/home/u"), "/home/u/.config/am-brelo/portal.url");
    EXPECT_EQ(qvbrelo::portalSettingPath("", "/home/u"), "/home/u/.config/am-brelo/portal.url");
    // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
    EXPECT_EQ(qvbrelo::portalSettingPath("cfg", "/home/u"), "/home/u/.config/am-brelo/portal.url");
    EXPECT_EQ(qvbrelo::portalSettingPath(nullptr, nullptr), "");
}

// The process's own environment and a real file in a throwaway config folder.
class PortalSettingFile : public ::testing::Test
{
protected:
    // Makes the folder but not the file, so each test starts without a setting.
    void SetUp() override { std::filesystem::create_directories(dir / "am-brelo"); }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is written out before the next call reads it.
    void write(const std::string& text) { std::ofstream(dir / "am-brelo/portal.url") << text; }

    // Has to be declared before config, which takes its path; members are built in this order and
    // destroyed in reverse.
    testsupport::ScratchFolder dir{"portal-setting"};
    testsupport::ScopedEnvironment config{"XDG_CONFIG_HOME", dir.path()};
    // Unsets the variable, since a value inherited from the shell would win over every file
    // written here.
    testsupport::ScopedEnvironment base{"QVBRELO_BASE", std::nullopt};
};

TEST_F(PortalSettingFile, IsReadAfreshAndYieldsToTheVariable)
{
    EXPECT_EQ(qvbrelo::currentPortalBase(kBuiltIn).url, kBuiltIn);

    write("http://127.0.0.1:8080/\n");
    EXPECT_EQ(qvbrelo::currentPortalBase(kBuiltIn).url, "http://127.0.0.1:8080");

    write("https://second.example\n");
    EXPECT_EQ(qvbrelo::currentPortalBase(kBuiltIn).url, "https://second.example");

    // The file still holds the second address, so this shows the variable winning over a good
    // setting.
    setenv("QVBRELO_BASE", "http://from.environment", 1);
    EXPECT_EQ(qvbrelo::currentPortalBase(kBuiltIn).url, "http://from.environment");
    unsetenv("QVBRELO_BASE");
}

TEST_F(PortalSettingFile, BadOrHugeFileFallsBackWithANote)
{
    write("portal.example.org\n");
    auto chosen = qvbrelo::currentPortalBase(kBuiltIn);
    EXPECT_EQ(chosen.url, kBuiltIn);
    EXPECT_NE(chosen.note.find((dir / "am-brelo" / "portal.url").string()), std::string::npos) << chosen.note;

    // One endless line: read only in part, and never taken for a URL.
    write("https://" + std::string(1 << 20, 'a'));
    chosen = qvbrelo::currentPortalBase(kBuiltIn);
    EXPECT_EQ(chosen.url, kBuiltIn);
    EXPECT_NE(chosen.note, "");

    // The file has to go before a folder can take its name.
    std::filesystem::remove(dir / "am-brelo" / "portal.url");
    std::filesystem::create_directory(dir / "am-brelo" / "portal.url"); // a folder, not a file
    chosen = qvbrelo::currentPortalBase(kBuiltIn);
    EXPECT_EQ(chosen.url, kBuiltIn);
}

TEST_F(PortalSettingFile, TheWatchRereadsOnlyAChangedFileAndNotesABadOneOnce)
{
    const auto file = dir / "am-brelo" / "portal.url";
    // A fixed time an hour back, moved on by whole seconds below, makes each change of time
    // explicit instead of leaving it to the file system's clock resolution.
    const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    qvbrelo::PortalSettingWatch watch(kBuiltIn);
    EXPECT_EQ(watch.current().url, kBuiltIn);
    EXPECT_EQ(watch.takeNote(), "");

    write("portal.example.org\n");
    std::filesystem::last_write_time(file, stamp);
    // Nothing has asked for the address since the write, so takeNote has to notice the new file by
    // itself.
    const auto note = watch.takeNote();
    // The file's name comes last, so a status line that cuts the middle still shows it.
    EXPECT_TRUE(note.ends_with(file.string())) << note;
    EXPECT_EQ(watch.takeNote(), "") << "a note is given once per reading";
    EXPECT_EQ(watch.current().url, kBuiltIn);

    // Written again, the same bad line is noted again.
    write("portal.example.org\n");
    // The text and size are as before; only the time, one second later, tells the watch to read
    // again.
    std::filesystem::last_write_time(file, stamp + std::chrono::seconds(1));
    EXPECT_NE(watch.takeNote(), "");

    // Same time and size: the file is not read again.
    write("http://aaaa.example\n");
    std::filesystem::last_write_time(file, stamp + std::chrono::seconds(2));
    EXPECT_EQ(watch.current().url, "http://aaaa.example");
    write("http://bbbb.example\n");
    // Both lines are 20 bytes long and the time is put back to stamp + 2 s, so nothing the watch
    // compares has changed and it keeps the aaaa address.
    std::filesystem::last_write_time(file, stamp + std::chrono::seconds(2));
    EXPECT_EQ(watch.current().url, "http://aaaa.example");
    // Only the time moves, with no new write, and that is enough for the bbbb line to be read at
    // last.
    std::filesystem::last_write_time(file, stamp + std::chrono::seconds(3));
    EXPECT_EQ(watch.current().url, "http://bbbb.example");
    EXPECT_EQ(watch.takeNote(), "");

    setenv("QVBRELO_BASE", "http://from.environment/", 1);
    EXPECT_EQ(watch.current().url, "http://from.environment");
    unsetenv("QVBRELO_BASE");
    // A vanished file counts as a change too: the address read from it must not outlive it.
    std::filesystem::remove(file);
    EXPECT_EQ(watch.current().url, kBuiltIn);
}

TEST_F(PortalSettingFile, TheCertificateFileCountsOnlyWhenItExists)
{
    EXPECT_EQ(qvbrelo::currentPortalCa(), "");
    // One header line is not a usable certificate, yet the path is returned: the lookup asks only
    // whether the file exists.
    std::ofstream(dir / "am-brelo" / "portal.ca") << "-----BEGIN CERTIFICATE-----\n";
    EXPECT_EQ(qvbrelo::currentPortalCa(), (dir / "am-brelo" / "portal.ca").string());
}
} // namespace
