// How a broadcast ends when the portal refuses or ends it, or signs the computer out, and whether
// the session ends the room too: only when another computer took over or access was refused, never
// after a sign-out, another window or an end the portal made itself.
#include "portal/PortalApi.h"
#include "portal/TokenStore.h"
#include "tests/e2e/Listener.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessorAccess.h"
#include "tests/support/Studio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
const juce::String kSignedOut = "This computer was signed out. Sign in again.";
const std::string kEmail = "studio@example.com";

float silence(uint64_t, int)
{
    return 0.0f;
}

bool ended(Listener& listener)
{
    for (const auto& text : listener.texts())
        if (text.find("\"type\":\"ended\"") != std::string::npos)
            return true;
    return false;
}

// A second sign-in of this computer elsewhere: the portal issues a new key for the same computer
// name, and the studio's key is no longer valid.
bool replaceTheKey(Studio& studio)
{
    if (PortalApi::requestCode(kEmail) != 200)
        return false;
    const auto answer = PortalApi::verify(kEmail, juce::String(studio.portal.outboxCode(kEmail)),
                                          juce::SystemStats::getComputerName());
    return answer.status == 200 && answer.key.isNotEmpty();
}
// A broadcast on air against the reference service with silence from the host and one listener.
struct OnAir
{
    Studio studio;
    std::unique_ptr<HostThread> host;
    std::unique_ptr<Listener> listener;
    std::string room;

    bool start(const juce::String& name)
    {
        studio.processor.prepareToPlay(48000, 512);
        host = std::make_unique<HostThread>(studio.processor, 48000, 512, silence);
        if (!studio.signIn(kEmail) || !studio.goLive(name))
            return false;
        room = studio.roomId();
        listener = std::make_unique<Listener>(studio.portal.origin(), room);
        return listener->waitUntil([](auto& texts, auto&) { return !texts.empty(); }, 5000);
    }
};
} // namespace

TEST(Endings, EachFinalLinkStateGivesItsNoticeAndEndsTheRoomOnlyWhenItShould)
{
    struct Case
    {
        const char* what;
        bool keyReplaced;
        int closeCode;
        const char* reason;
        juce::String notice;
        bool error;
        SignInPhase phase;
        bool roomEnded;
    };
    const Case cases[] = {
        // A second sign-in of this computer replaces the key: the portal closes the ingest with 4401.
        {"key replaced", true, 0, "", kSignedOut, true, SignInPhase::SignedOut, false},
        {"signed out (4401)", false, 4401, "signed out", kSignedOut, true, SignInPhase::SignedOut, false},
        {"no access (4403)", false, 4403, "no access", "No access to this broadcast.", true,
         SignInPhase::SignedIn, true},
        {"another computer (4409)", false, 4409, "another computer", "Another computer is streaming.", true,
         SignInPhase::SignedIn, true},
        {"another window (4410)", false, 4410, "another window", "Streaming in another window.", true,
         SignInPhase::SignedIn, false},
        {"ended by the portal (1000)", false, 1000, "ended", "This broadcast has ended.", false,
         SignInPhase::SignedIn, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        OnAir air;
        ASSERT_TRUE(air.start("Endings"));
        auto& studio = air.studio;
        const auto& room = air.room;

        if (c.keyReplaced)
        {
            // The portal closes the ingest that still uses the replaced key on its own (4401).
            ASSERT_TRUE(replaceTheKey(studio));
        }
        else
        {
            int status = 0;
            studio.portal.post("/dev/ingest/close",
                               "{\"room\":\"" + room + "\",\"code\":" + std::to_string(c.closeCode) +
                                   ",\"reason\":\"" + c.reason + "\"}",
                               &status);
            ASSERT_EQ(status, 200);
        }

        ASSERT_TRUE(studio.until([&] { return !studio.processor.view().streaming; }, 20000));
        const auto v = studio.processor.view();
        EXPECT_EQ(v.notice, c.notice);
        EXPECT_EQ(v.noticeErr, c.error);
        EXPECT_EQ(v.phase, c.phase);
        EXPECT_FALSE(v.chatOpen);
        EXPECT_TRUE(v.room) << "the chat stays readable";

        // An end-room request would go out at once; give it time to arrive and be answered.
        studio.pump(1000);
        EXPECT_EQ(studio.portal.requestsTo("POST", "/api/brelo/rooms/" + room + "/end"), c.roomEnded ? 1 : 0);
        EXPECT_EQ(ended(*air.listener), c.roomEnded);
    }
}

TEST(Endings, ARemoteSignOutStopsOnTheNextTickWithoutEndingTheRoom)
{
    OnAir air;
    ASSERT_TRUE(air.start("Signed out elsewhere"));
    auto& studio = air.studio;
    const auto& room = air.room;

    // From here the test runs the session's ticks itself.
    BreloProcessorTestAccess access(studio.processor);
    access.stopTicks();
    ASSERT_TRUE(replaceTheKey(studio));
    studio.processor.refreshAccount(); // as opening the editor does
    testsupport::eventually(
        [&]
        { return studio.processor.view().phase == SignInPhase::SignedOut && !studio.processor.view().busy; },
        std::chrono::seconds(15), std::chrono::milliseconds(10));
    ASSERT_EQ(studio.processor.view().phase, SignInPhase::SignedOut)
        << "the account check found the key rejected";
    EXPECT_EQ(studio.processor.view().notice, kSignedOut);
    EXPECT_TRUE(TokenStore::load().empty()) << "the rejected key is deleted";

    access.tick();
    EXPECT_FALSE(studio.processor.view().streaming) << "one tick stops the broadcast";
    EXPECT_FALSE(studio.processor.view().chatOpen);

    studio.pump(1000);
    EXPECT_EQ(studio.portal.requestsTo("POST", "/api/brelo/rooms/" + room + "/end"), 0);
    EXPECT_FALSE(ended(*air.listener));
}

TEST(Endings, AChatLineOfSixHundredCharactersReachesListenersAsItsFirstFiveHundred)
{
    OnAir air;
    ASSERT_TRUE(air.start("Long lines"));
    auto& studio = air.studio;

    // The portal refuses lines over 500 characters outright, so only a cut line arrives at all.
    juce::String line;
    for (int i = 0; i < 60; ++i)
        line << juce::String(i).paddedLeft('0', 9) << "|";
    ASSERT_EQ(line.length(), 600);
    EXPECT_FALSE(studio.processor.sendChat("   ")) << "blank lines are refused";
    ASSERT_TRUE(studio.processor.sendChat("  " + line + "  "));

    juce::String arrived;
    ASSERT_TRUE(air.listener->waitUntil(
        [&](auto& texts, auto&)
        {
            for (const auto& text : texts)
            {
                const auto message = juce::JSON::parse(juce::String::fromUTF8(text.c_str()));
                if (message["type"].toString() == "chat")
                    arrived = message["text"].toString();
            }
            return arrived.isNotEmpty();
        },
        5000));
    EXPECT_EQ(arrived, line.substring(0, 500));
}
