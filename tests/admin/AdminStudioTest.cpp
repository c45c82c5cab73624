// The headless studio (the real processor and link) on air while the operator denies its account or
// revokes its key: it shows the contract's notice for the close code and stops.
#include "tests/admin/AdminRun.h"
#include "tests/support/Eventually.h"
#include "tests/support/PortalProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace portaltest;
using namespace std::chrono_literals;

namespace
{
struct Case
{
    const char* name;
    const char* email;
    const char* command; // before the address
    const char* notice;
};
} // namespace

TEST(AdminStudio, TheStudioShowsTheNoticeOfEachCloseAndStops)
{
    const std::vector<Case> cases = {
        {"deny", "denied-studio@example.org", "deny", "the broadcast stopped: No access to this broadcast."},
        {"revoke", "revoked-studio@example.org", "revoke",
         "the broadcast stopped: This computer was signed out. Sign in again."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A portal of its own: the studio keeps the key it signed in with for the next run.
        PortalProcess portal({"--dev"});
        const auto folder = portal.folder() + "/" + c.name;
        std::filesystem::create_directories(folder);
        testsupport::ServiceProcess studio(folder);
        try
        {
            studio.start({BRELO_STUDIO_EXE, "--base", portal.origin(), "--email", c.email, "--name", c.name,
                          "--format", "opus", "--seconds", "600"},
                         "LIVE: ", 60s);
        }
        catch (const std::exception& e)
        {
            FAIL() << e.what() << "\nportal:\n" << portal.logText();
        }
        // On air: the ingest has sent its first frames.
        ASSERT_TRUE(testsupport::eventually(
            [&]
            {
                return http(portal.port(), "GET", "/metrics").body.find("\nbrelo_studios_connected 1") !=
                       std::string::npos;
            },
            30s));
        const auto r = runAdmin("--db '" + portal.dbPath() + "' " + c.command + " " + c.email);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_FALSE(studio.finish(30s)) << "the studio exits 1 when the broadcast is refused";
        EXPECT_NE(studio.stderrText().find(c.notice), std::string::npos) << studio.outputs();
    }
}
