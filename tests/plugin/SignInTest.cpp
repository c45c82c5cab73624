// The account check's answers as the processor takes them, against a loopback portal.
#include "portal/TokenStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessorAccess.h"
#include "tests/support/RecordingHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace
{
using namespace std::chrono_literals;

class PortalAt
{
public:
    explicit PortalAt(const std::string& origin)
    {
        if (const char* old = std::getenv("QVBRELO_BASE"))
            previous = old;
        setenv("QVBRELO_BASE", origin.c_str(), 1);
    }
    ~PortalAt()
    {
        if (previous)
            setenv("QVBRELO_BASE", previous->c_str(), 1);
        else
            unsetenv("QVBRELO_BASE");
    }
    PortalAt(const PortalAt&) = delete;
    PortalAt& operator=(const PortalAt&) = delete;

private:
    std::optional<std::string> previous;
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
