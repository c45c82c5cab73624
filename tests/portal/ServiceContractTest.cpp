/*
 * Runs the PortalApi functions against a real portal service, to check that both sides agree on
 * statuses, fields and messages. Each test gets its own service process, with QVBRELO_BASE
 * pointing at it. Sign-in takes the mailed code from the service's outbox route, and the key that
 * verify returns then opens the account and room calls.
 */
#include "portal/PortalApi.h"
#include "tests/portal/TestSupport.h"
#include "tests/support/PortalProcess.h"

#include <gtest/gtest.h>

namespace
{
// The code the service's development outbox holds for an address, newest last.
juce::String mailedCode(const std::string& origin, const juce::String& email)
{
    int status = 0;
    auto stream =
        juce::URL(origin + "/dev/outbox")
            .createInputStream(juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress)
                                   .withConnectionTimeoutMs(8000)
                                   .withStatusCode(&status));
    // Failure gives an empty code, which callers notice by its length not being 8.
    if (stream == nullptr || status != 200)
        return {};
    juce::String code;
    const auto mails = juce::JSON::parse(stream->readEntireStreamAsString());
    // The loop does not stop at the first match, so after two mails to one address the later code
    // is returned.
    if (const auto* list = mails.getArray())
        for (const auto& mail : *list)
            if (mail.getProperty("to", {}).toString() == email)
                code = mail.getProperty("code", {}).toString();
    return code;
}

class ServiceContract : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Throws with the service's output when it does not start.
        portal = std::make_unique<portaltest::PortalProcess>();
        // The added slash makes every test here depend on trailing slashes being trimmed from the
        // base.
        base = std::make_unique<ScopedEnvironment>("QVBRELO_BASE", portal->origin() + "/");
    }

    // Signs in the way the plug-in does, returning the device key.
    juce::String signIn(const juce::String& email)
    {
        // Only expectations are possible in a function that returns a value, so a failed sign-in
        // runs on and may return an empty key.
        EXPECT_EQ(PortalApi::requestCode(email), 200);
        const auto code = mailedCode(portal->origin(), email);
        EXPECT_EQ(code.length(), 8) << code;
        const auto verified = PortalApi::verify(email, code, "Studio PC");
        EXPECT_EQ(verified.status, 200) << verified.message;
        return verified.key;
    }

    // Declared before base, so the variable's guard is destroyed first and the process after it.
    std::unique_ptr<portaltest::PortalProcess> portal;
    std::unique_ptr<ScopedEnvironment> base;
};
} // namespace

TEST_F(ServiceContract, SignInGivesAKeyThatTheAccountCheckAccepts)
{
    EXPECT_EQ(PortalApi::requestCode("ann@example.org"), 200);
    const auto code = mailedCode(portal->origin(), "ann@example.org");
    ASSERT_EQ(code.length(), 8);
    ASSERT_TRUE(code.containsOnly("0123456789"));

    // If the real code happens to be 00000000, 11111111 is tried, so this attempt is always wrong.
    // It also comes first, which shows that one wrong try does not use up the right code.
    const auto wrong =
        PortalApi::verify("ann@example.org", code == "00000000" ? "11111111" : "00000000", "pc");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(wrong.key.isEmpty());
    EXPECT_TRUE(wrong.message.isNotEmpty()) << "a refusal explains itself";

    const auto verified = PortalApi::verify("ann@example.org", code, "Studio PC");
    ASSERT_EQ(verified.status, 200) << verified.message;
    EXPECT_TRUE(verified.key.isNotEmpty());
    EXPECT_EQ(verified.email, "ann@example.org");
    EXPECT_TRUE(verified.message.isEmpty());

    int status = 0;
    EXPECT_EQ(PortalApi::account(verified.key, &status), "ann@example.org");
    EXPECT_EQ(status, 200);
    // One extra character makes a key the service did not issue.
    EXPECT_EQ(PortalApi::account(verified.key + "0", &status), "");
    EXPECT_EQ(status, 401);
    // A status of 401 rather than 0 shows that the request is sent even without a key.
    EXPECT_EQ(PortalApi::account({}, &status), "");
    EXPECT_EQ(status, 401);
}

TEST_F(ServiceContract, RefusedAddressesAndCodes)
{
    EXPECT_EQ(PortalApi::requestCode("not an address"), 400);
    EXPECT_EQ(PortalApi::verify("bob@example.org", "12345678", "pc").status, 401) << "no code was ever sent";
}

TEST_F(ServiceContract, ARoomIsCreatedRenamedAndEnded)
{
    const auto key = signIn("cat@example.org");
    ASSERT_TRUE(key.isNotEmpty());

    const auto room = PortalApi::createRoom(key, "Morning Show");
    ASSERT_EQ(room.status, 200) << room.message;
    EXPECT_TRUE(room.id.isNotEmpty());
    EXPECT_TRUE(room.url.startsWith("http")) << room.url;
    EXPECT_TRUE(room.url.contains(room.id)) << room.url;
    EXPECT_TRUE(room.message.isEmpty());

    // The literal is split because a hex escape takes in every hex digit that follows, and "e" is
    // one: "\xa9e" would be read as a single, too large value.
    EXPECT_EQ(PortalApi::renameRoom(key, room.id,
                                    juce::String::fromUTF8("Soir\xc3\xa9"
                                                           "e")),
              200);
    EXPECT_EQ(PortalApi::endRoom(key, room.id), 200);
    // A rename answers 410 once the room has ended, so the successful one has to come before
    // endRoom.
    EXPECT_EQ(PortalApi::renameRoom(key, room.id, "Too late"), 410);
    EXPECT_EQ(PortalApi::endRoom(key, room.id), 200) << "ending twice is harmless";

    EXPECT_EQ(PortalApi::endRoom(key, "no-such-room"), 404);
    // The slash is escaped, so the service sees one unknown room id and not the projects route.
    EXPECT_EQ(PortalApi::endRoom(key, "../projects"), 404) << "an id cannot reach another route";
}

TEST_F(ServiceContract, RoomRefusalsCarryTheirStatusAndMessage)
{
    const auto key = signIn("dan@example.org");
    ASSERT_TRUE(key.isNotEmpty());
    const auto unnamed = PortalApi::createRoom(key, "");
    EXPECT_EQ(unnamed.status, 400);
    EXPECT_TRUE(unnamed.id.isEmpty());
    EXPECT_TRUE(unnamed.message.isNotEmpty());

    const auto stranger = PortalApi::createRoom("not-a-key", "Show");
    EXPECT_EQ(stranger.status, 401);
    EXPECT_TRUE(stranger.id.isEmpty() && stranger.url.isEmpty());

    const auto room = PortalApi::createRoom(key, "Show");
    ASSERT_EQ(room.status, 200);
    // A second valid account separates the two refusals: a known key that does not own the room
    // gets 403, an unknown key 401.
    const auto other = signIn("eve@example.org");
    EXPECT_EQ(PortalApi::renameRoom(other, room.id, "Mine now"), 403);
    EXPECT_EQ(PortalApi::endRoom(other, room.id), 403);
    EXPECT_EQ(PortalApi::endRoom("not-a-key", room.id), 401);
}
