// The broadcast session's decisions against the reference service.
#include "portal/PortalApi.h"
#include "portal/TokenStore.h"
#include "tests/e2e/Listener.h"
#include "tests/support/Studio.h"

#include <gtest/gtest.h>

namespace
{
// Counts the host notifications that mark the project as modified.
struct HostDisplay : juce::AudioProcessorListener
{
    // The base class declares this pure virtual, so it needs a body; parameter changes are not
    // counted.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& d) override
    {
        // Other kinds of change, such as a new latency, leave the count alone.
        if (d.nonParameterStateChanged)
            ++changes;
    }
    int changes = 0;
};
} // namespace

// Each step satisfies one more precondition, so the next refusal shows which check comes first.
// After the sign-in both the name and the host's rate are still missing, and the notice about the
// name proves that it is checked before the audio.
TEST(Session, PreconditionsAreCheckedKeyFirstThenNameThenHostAudio)
{
    Studio studio;
    ASSERT_TRUE(studio.until([&] { return studio.processor.view().phase == SignInPhase::SignedOut; }));

    // No key and no name: back to the sign-in rows, without a notice.
    studio.processor.setStreaming(true);
    EXPECT_EQ(studio.processor.view().phase, SignInPhase::SignedOut);
    EXPECT_EQ(studio.processor.view().notice, "");
    EXPECT_FALSE(studio.processor.view().streaming);

    ASSERT_TRUE(studio.signIn());
    studio.processor.setStreaming(true);
    EXPECT_EQ(studio.processor.view().notice, "Name the broadcast first.");
    EXPECT_TRUE(studio.processor.view().noticeErr);

    HostDisplay host;
    static_cast<juce::AudioProcessor&>(studio.processor).addListener(&host);
    // 95 characters go in: 3 spaces, 90 x and 2 spaces. Exactly 80 x must come out, so trimming
    // has to come before the cut: cutting to 80 first would leave only 77 x.
    studio.processor.setName("   " + juce::String::repeatedString("x", 90) + "  ");
    EXPECT_EQ(studio.processor.view().name, juce::String::repeatedString("x", 80));
    EXPECT_EQ(studio.processor.view().notice, "") << "typing a name clears the name notice";
    EXPECT_EQ(host.changes, 1);
    studio.processor.setName(juce::String::repeatedString("x", 80));
    EXPECT_EQ(host.changes, 1) << "the same name again changes nothing";
    // The processor outlives this local listener, so it must let go of the pointer before the
    // scope ends.
    static_cast<juce::AudioProcessor&>(studio.processor).removeListener(&host);

    // No prepareToPlay yet: the host has not delivered a rate.
    studio.processor.setStreaming(true);
    EXPECT_EQ(studio.processor.view().notice, "Host audio has not started yet.");
    EXPECT_FALSE(studio.processor.view().streaming);
}

TEST(Session, LiveTwiceMakesOneRoomAndStoppingEndsIt)
{
    Studio studio;
    studio.processor.prepareToPlay(48000, 512);
    // Silence is enough here. Declared after the studio, the thread is destroyed and joined first,
    // so it never calls into a processor that is gone; prepareToPlay has to come before its first
    // block.
    HostThread host(studio.processor, 48000, 512, [](uint64_t, int) { return 0.0f; });
    ASSERT_TRUE(studio.signIn());
    studio.processor.setName("Twice");
    const int copied = studio.processor.view().copied;
    studio.processor.setStreaming(true);
    // No message loop runs between the two calls, so the second one arrives while the first room
    // is still being made.
    studio.processor.setStreaming(true);
    EXPECT_TRUE(studio.processor.view().streaming);
    EXPECT_EQ(studio.processor.view().net, LinkState::Connecting)
        << "while the room is made the page shows connecting";
    ASSERT_TRUE(studio.until([&] { return studio.processor.view().net == LinkState::Connected; }));
    // Leaves time for a second room to show itself. The copy counter is the evidence: one room
    // raises it by 1, two would raise it by 2.
    studio.pump(600);
    EXPECT_EQ(studio.processor.view().copied, copied + 1);

    Listener listener(studio.portal.origin(), studio.roomId());
    // Besides proving that the listener is connected, this guarantees at least one text, which the
    // later predicate needs because it calls back() on the list.
    ASSERT_TRUE(listener.waitUntil([](auto& t, auto&) { return !t.empty(); }, 5000));
    studio.processor.setStreaming(false);
    EXPECT_FALSE(studio.processor.view().streaming);
    EXPECT_TRUE(listener.waitUntil(
        [](auto& t, auto&) { return t.back().find("\"type\":\"ended\"") != std::string::npos; }, 10000));
    // Stopping closes the chat but keeps the finished room in the view.
    EXPECT_TRUE(studio.processor.view().room);
    EXPECT_FALSE(studio.processor.view().chatOpen);
}

TEST(Session, StoppingBeforeTheRoomArrivesLeavesTheClipboardAlone)
{
    Studio studio;
    // No host thread is needed: prepareToPlay alone gives the processor its rate, which is what
    // the audio check asks for.
    studio.processor.prepareToPlay(48000, 512);
    ASSERT_TRUE(studio.signIn());
    studio.processor.setName("Too quick");
    juce::SystemClipboard::copyTextToClipboard("untouched");
    const int copied = studio.processor.view().copied;

    studio.processor.setStreaming(true);
    studio.processor.setStreaming(false);
    // Runs the loop long enough for the answer to the abandoned room request to come in; without
    // this the checks below would pass before anything could go wrong.
    studio.pump(1500);
    EXPECT_EQ(studio.processor.view().copied, copied);
    EXPECT_FALSE(studio.processor.view().streaming);
    EXPECT_FALSE(studio.processor.view().room);
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "untouched");

    // Going on air again at once works, with a fresh room.
    studio.processor.setStreaming(true);
    ASSERT_TRUE(studio.until([&] { return studio.processor.view().net == LinkState::Connected; }));
    // Still counted from the value before the first attempt, so the abandoned room must not have
    // added a copy of its own.
    EXPECT_EQ(studio.processor.view().copied, copied + 1);
}

TEST(Session, StopAndLiveAgainWhileTheOldLinkStops)
{
    Studio studio;
    studio.processor.prepareToPlay(48000, 512);
    HostThread host(studio.processor, 48000, 512, [](uint64_t, int) { return 0.0f; });
    ASSERT_TRUE(studio.signIn());
    ASSERT_TRUE(studio.goLive("First"));
    // Kept because Connected alone would not tell the new link from the first one; only a
    // different room id proves that the second broadcast is up.
    const auto firstRoom = studio.roomId();
    studio.processor.setStreaming(false);
    studio.processor.setStreaming(true);
    EXPECT_TRUE(studio.processor.view().streaming);
    ASSERT_TRUE(studio.until(
        [&] { return studio.processor.view().net == LinkState::Connected && studio.roomId() != firstRoom; }));
}

// Three processors in one process take the broadcast from each other in turn. The notice depends
// on the key: the same key gives the window notice, another key of the same account gives the
// computer notice.
TEST(Session, AnotherComputerOrWindowTakesTheBroadcastOver)
{
    Studio studio;
    studio.processor.prepareToPlay(48000, 512);
    ASSERT_TRUE(studio.signIn());
    ASSERT_TRUE(studio.goLive("Window one"));

    // The same computer's key in a second instance: another window of this computer.
    BreloProcessor window;
    window.prepareToPlay(48000, 512);
    ASSERT_TRUE(
        studio.until([&] { return window.view().phase == SignInPhase::SignedIn && !window.view().busy; }));
    window.setName("Window two");
    window.setStreaming(true);
    ASSERT_TRUE(studio.until([&] { return !studio.processor.view().streaming; }, 20000));
    EXPECT_EQ(studio.processor.view().notice, "Streaming in another window.");
    EXPECT_TRUE(studio.processor.view().noticeErr);
    // Losing the broadcast does not cost the sign-in: the first instance keeps its key.
    EXPECT_EQ(studio.processor.view().phase, SignInPhase::SignedIn);
    // The second window must be on air before the next takeover, otherwise there would be no
    // running broadcast for the second computer to end.
    ASSERT_TRUE(studio.until([&] { return window.view().net == LinkState::Connected; }));

    // A second computer of the same account, signed in under its own computer name (a sign-in under
    // this computer's name would replace the window's key and sign it out instead), takes over.
    ASSERT_EQ(PortalApi::requestCode("studio@example.com"), 200);
    // Calls the portal directly instead of going through a processor, because the computer name
    // has to be chosen here.
    const auto second =
        PortalApi::verify("studio@example.com", juce::String(studio.portal.outboxCode("studio@example.com")),
                          "Second computer");
    ASSERT_EQ(second.status, 200);
    // Has to happen before the next processor is constructed, since that one signs in with
    // whatever key the store holds at its start.
    ASSERT_TRUE(TokenStore::save(second.key.toStdString()));
    BreloProcessor computer;
    computer.prepareToPlay(48000, 512);
    ASSERT_TRUE(studio.until(
        [&] { return computer.view().phase == SignInPhase::SignedIn && !computer.view().busy; }));
    computer.setName("Computer two");
    computer.setStreaming(true);
    // The first instance has already stopped, so the window is the one that must give way now.
    ASSERT_TRUE(studio.until([&] { return !window.view().streaming; }, 20000));
    EXPECT_EQ(window.view().notice, "Another computer is streaming.");
    EXPECT_TRUE(window.view().noticeErr);
    EXPECT_FALSE(window.view().chatOpen);
    computer.setStreaming(false);
}
