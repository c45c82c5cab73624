// The account check's answers as the processor takes them, against a loopback portal.
#include "portal/TokenStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessorAccess.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

// Points the processor at a portal for the life of the object.
struct PortalAt
{
    explicit PortalAt(const std::string& origin) : base("QVBRELO_BASE", origin) {}
    testsupport::ScopedEnvironment base;
};
} // namespace

// A key the portal rejects signs the computer out, and the very next code request goes out: the
// sign-in is not busy any more once it shows signed out.
TEST(SignIn, ACodeCanBeRequestedTheMomentARejectedKeyShowsSignedOut)
{
    RecordingHttpServer server(
        [](const RecordedRequest& request)
        {
            if (request.target == "/api/brelo/projects")
                return RecordingHttpServer::answer(401, R"({"message":"unknown key"})");
            return RecordingHttpServer::answer(200, "{}");
        });
    PortalAt portal(server.origin());
    ASSERT_TRUE(TokenStore::save("dk-rejected"));

    auto processor = std::make_unique<BreloProcessor>();
    BreloProcessorTestAccess(*processor).stopTicks();
    // Watched without a pause: the moment it shows signed out is the moment that matters.
    ASSERT_TRUE(
        testsupport::eventually([&] { return processor->view().phase == SignInPhase::SignedOut; }, 60s, 0ms));
    processor->requestCode("studio@example.com");
    EXPECT_TRUE(
        testsupport::eventually([&] { return processor->view().phase == SignInPhase::CodeSent; }, 60s))
        << "the code request was refused as busy";
    EXPECT_EQ(processor->view().notice, "");
    bool asked = false;
    for (const auto& request : server.requests())
        asked = asked || request.target == "/api/brelo/login/request";
    EXPECT_TRUE(asked);
    processor.reset();
    EXPECT_EQ(TokenStore::load(), "") << "the rejected key stayed in the store";
}

// A junk portal setting is told once, as an ordinary notice; once something replaces it, the status
// line is the page's own again.
TEST(SignIn, ABadPortalSettingIsAnOrdinaryNoticeThatGivesWay)
{
    TokenStore::clear();
    const testsupport::ScratchFolder scratch("brelo-setting");
    const std::filesystem::path dir = scratch.path();
    std::filesystem::create_directories(dir / "am-brelo");
    std::ofstream(dir / "am-brelo" / "portal.url") << "portal.example.org\n";
    const testsupport::ScopedEnvironment config("XDG_CONFIG_HOME", dir.string());
    const testsupport::ScopedEnvironment base("QVBRELO_BASE", std::nullopt);

    auto processor = std::make_unique<BreloProcessor>();
    BreloProcessorTestAccess access(*processor);
    access.stopTicks();
    const auto file = (dir / "am-brelo" / "portal.url").string();
    ASSERT_TRUE(
        testsupport::eventually([&] { return processor->view().notice.endsWith(juce::String(file)); }, 60s))
        << processor->view().notice;
    EXPECT_FALSE(processor->view().noticeErr);
    EXPECT_EQ(processor->view().phase, SignInPhase::SignedOut);
    access.tick();
    EXPECT_TRUE(processor->view().notice.endsWith(juce::String(file))) << "unchanged status words keep it";

    // Clearing the notice clears it, and it does not come back while the file stays as it is.
    processor->useAnotherEmail();
    access.tick();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(processor->view().notice, "") << "the setting's note came back";

    processor.reset();
}
