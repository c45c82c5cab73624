// Renames reach the portal one at a time with the newest name, against a recording HTTP server
// whose answers the test holds back: the reference service answers too quickly to show a burst.
#include "plugin/PluginProcessor.h"
#include "portal/TokenStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/Studio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using messageloop::pumpFor;
using messageloop::pumpUntil;

namespace
{
bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A portal that signs in, makes room "r1", and can hold a rename's answer until released.
struct HoldingPortal
{
    std::atomic<bool> holdRenames{false};
    std::atomic<bool> renameHeld{false};
    std::atomic<bool> release{false};

    RecordingHttpServer server{[this](const RecordedRequest& r) { return answer(r); }};

    std::string answer(const RecordedRequest& r)
    {
        using S = RecordingHttpServer;
        if (r.target == "/api/brelo/login/request")
            return S::answer(200, "{}");
        if (r.target == "/api/brelo/login/verify")
            return S::answer(200, R"({"key":"held-key","email":"dj@example.org"})");
        if (r.target == "/api/brelo/projects")
            return S::answer(200, R"({"email":"dj@example.org"})");
        if (r.target == "/api/brelo/rooms")
            return S::answer(200, R"({"id":"r1","url":"https://listen.example/l/r1"})");
        if (endsWith(r.target, "/name") && holdRenames)
        {
            renameHeld = true;
            testsupport::eventually([&] { return release.load(); }, std::chrono::seconds(10),
                                    std::chrono::milliseconds(5));
        }
        if (endsWith(r.target, "/name") || endsWith(r.target, "/end"))
            return S::answer(200, "{}");
        return S::answer(503, "{}"); // the ingest: the link keeps retrying
    }

    // The names of the rename requests, in arrival order.
    std::vector<juce::String> renames() const
    {
        std::vector<juce::String> names;
        for (const auto& r : server.requests())
            if (r.target == "/api/brelo/rooms/r1/name")
                names.push_back(juce::JSON::parse(juce::String::fromUTF8(r.body.c_str()))["name"].toString());
        return names;
    }

    int requestsTo(const std::string& target) const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.target == target ? 1 : 0;
        return n;
    }
};

struct KeyringCleanup
{
    ~KeyringCleanup() { TokenStore::clear(); }
};
} // namespace

TEST(Renames, TheNameTypedDuringCreationArrivesAndABurstSendsOnlyTheNewest)
{
    HoldingPortal portal;
    StudioEnvironment environment(portal.server.origin());
    KeyringCleanup cleanup;
    BreloProcessor processor;
    processor.prepareToPlay(48000, 512);
    ASSERT_TRUE(pumpUntil(
        [&] { return processor.view().phase == SignInPhase::SignedOut && !processor.view().busy; }));
    processor.requestCode("dj@example.org");
    ASSERT_TRUE(
        pumpUntil([&] { return processor.view().phase == SignInPhase::CodeSent && !processor.view().busy; }));
    processor.verifyCode("12345678");
    ASSERT_TRUE(
        pumpUntil([&] { return processor.view().phase == SignInPhase::SignedIn && !processor.view().busy; }));

    // A name typed while the room is being made goes to the portal once the room is there.
    processor.setName("Before");
    processor.setStreaming(true);
    processor.setName("During creation");
    ASSERT_TRUE(pumpUntil([&] { return processor.view().room && !portal.renames().empty(); }));
    pumpFor(500);
    EXPECT_EQ(portal.renames(), std::vector<juce::String>{"During creation"});

    // The portal holds the answer to "A"; B, C and D are typed meanwhile.
    portal.holdRenames = true;
    processor.setName("A");
    ASSERT_TRUE(pumpUntil([&] { return portal.renameHeld.load(); }));
    for (const char* name : {"B", "C", "D"})
    {
        processor.setName(name);
        pumpFor(50);
    }
    portal.release = true;
    ASSERT_TRUE(pumpUntil([&] { return portal.renames().size() >= 3; }, 5000));
    pumpFor(1000);
    EXPECT_EQ(portal.renames(), (std::vector<juce::String>{"During creation", "A", "D"}))
        << "one request at a time, each with the name current when it runs, never the same twice";

    processor.setName("D");
    processor.setStreaming(false);
    ASSERT_TRUE(pumpUntil([&] { return portal.requestsTo("/api/brelo/rooms/r1/end") == 1; }));
    processor.setName("After the stop");
    pumpFor(1000);
    EXPECT_EQ(portal.renames().size(), 3u) << "no rename for the same name, and none after the stop";
}
