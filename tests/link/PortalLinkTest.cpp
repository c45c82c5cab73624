// The link against the reference portal service: the same contract the plug-in relies on in the field.
#include "tests/link/LinkTestSupport.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/StudioHello.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

using namespace std::chrono_literals;
using linktest::eventually;
using linktest::linkIn;

// Built once before the tests run and passed unchanged to every start.
const std::string hello = testsupport::studioHello();

// Follows one broadcast from start to the end of its room, so each step relies on the state the
// previous one reached.
TEST(PortalIngest, ConnectsReceivesCountsAndHistoryAndEndsWithTheRoom)
{
    portaltest::PortalProcess portal;
    const auto key = portaltest::signIn(portal.port(), "studio@example.org");
    const auto room = portaltest::createRoom(portal.port(), key, "Link test");
    // The address travels through a process-wide environment variable, so every test sets it for
    // its own portal before it starts a link.
    linktest::pointLinkAt("http", "127.0.0.1", portal.port());

    BreloLink link;
    link.start(room, key, hello);
    // On failure the message prints the published integer, for example 1 for Connecting or 4 for
    // SignedOut.
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 10s)) << link.state.load();
    // The service counts on open: every counter leaves its "not reported" value.
    ASSERT_TRUE(eventually([&] { return link.flacListeners == 0 && link.opusListeners == 0; }, 5s));
    EXPECT_EQ(link.listeners.load(), 0);
    std::vector<std::string> chat;
    ASSERT_TRUE(eventually(
        [&]
        {
            // Draining empties the queue, so every poll appends what it took; otherwise texts
            // taken by one poll would be lost to the checks below.
            auto more = link.chat.drain();
            chat.insert(chat.end(), more.begin(), more.end());
            return !chat.empty();
        },
        5s));
    EXPECT_NE(chat.front().find(R"("type":"history")"), std::string::npos) << chat.front();

    const auto ended =
        portaltest::http(portal.port(), "POST", "/api/brelo/rooms/" + room + "/end", "{}", key);
    EXPECT_EQ(ended.status, 200) << ended.body;
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Ended); }, 10s)) << link.state.load();

    // A new start on the ended room is refused at the handshake, with the same final state.
    link.start(room, key, hello);
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Ended); }, 10s)) << link.state.load();
}

// The two keys come from separate sign-ins to one account under different computer names, which is
// what separates the two kinds of takeover.
TEST(PortalIngest, AnotherWindowAndAnotherComputerTakeTheBroadcastOver)
{
    portaltest::PortalProcess portal;
    const auto desk = portaltest::signIn(portal.port(), "studio@example.org", "Desk");
    const auto laptop = portaltest::signIn(portal.port(), "studio@example.org", "Laptop");
    const auto room = portaltest::createRoom(portal.port(), desk, "Takeover");
    linktest::pointLinkAt("http", "127.0.0.1", portal.port());

    // All three links stay alive to the end, so each loser is seen to be displaced by the next
    // start and not by its own destruction.
    BreloLink first, second, third;
    first.start(room, desk, hello);
    ASSERT_TRUE(eventually([&] { return linkIn(first, LinkState::Connected); }, 10s));
    second.start(room, desk, hello); // same computer: another window
    ASSERT_TRUE(eventually([&] { return linkIn(first, LinkState::OtherWindow); }, 10s)) << first.state.load();
    ASSERT_TRUE(eventually([&] { return linkIn(second, LinkState::Connected); }, 10s));
    third.start(room, laptop, hello); // same account, another computer
    ASSERT_TRUE(eventually([&] { return linkIn(second, LinkState::OtherComputer); }, 10s))
        << second.state.load();
    EXPECT_TRUE(eventually([&] { return linkIn(third, LinkState::Connected); }, 10s));
}

TEST(PortalIngest, RefusedKeysAndRoomsAreFinal)
{
    portaltest::PortalProcess portal;
    const auto key = portaltest::signIn(portal.port(), "studio@example.org");
    const auto room = portaltest::createRoom(portal.port(), key, "Refusals");
    // This key is valid but belongs to another account, so the expected answer is NoAccess,
    // whereas an unknown key gives SignedOut.
    const auto stranger = portaltest::signIn(portal.port(), "other@example.org");
    linktest::pointLinkAt("http", "127.0.0.1", portal.port());

    struct Case
    {
        std::string room, key;
        LinkState expected;
    };
    const std::vector<Case> cases{
        {room, "not-a-key", LinkState::SignedOut},
        {"no-such-room", key, LinkState::NoAccess},
        {room, stranger, LinkState::NoAccess},
    };
    for (const auto& c : cases)
    {
        // A fresh link per row matters because two neighbouring rows expect NoAccess; a reused
        // link could satisfy the second with the state left by the first.
        BreloLink link;
        link.start(c.room, c.key, hello);
        EXPECT_TRUE(eventually([&] { return linkIn(link, c.expected); }, 10s))
            << c.room << " / " << c.key << ": state " << link.state.load();
    }
}

} // namespace
