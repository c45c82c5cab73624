// Signing in against the reference service, with the code read from its development outbox.
#include "portal/TokenStore.h"
#include "tests/support/Studio.h"

#include <gtest/gtest.h>

namespace
{
std::string stored()
{
    return TokenStore::load();
}
} // namespace

TEST(SignIn, FromFirstStartToSignedInAndOutAgain)
{
    Studio studio;
    // No stored key: "loading" becomes "signedOut" without any request.
    ASSERT_TRUE(studio.until([&] { return studio.processor.view().phase == SignInPhase::SignedOut; }));
    EXPECT_FALSE(studio.processor.view().busy);

    // The address is sent trimmed and lower-cased; a second request while busy is ignored.
    studio.processor.requestCode("  Studio@Example.COM ");
    EXPECT_TRUE(studio.processor.view().busy);
    studio.processor.requestCode("other@example.com");
    studio.processor.verifyCode("12345678"); // not in phase 2 yet: ignored
    ASSERT_TRUE(studio.until(
        [&]
        { return studio.processor.view().phase == SignInPhase::CodeSent && !studio.processor.view().busy; }));
    EXPECT_EQ(studio.processor.view().email, "studio@example.com");
    const auto code = studio.portal.outboxCode("studio@example.com");
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(studio.portal.outboxCode("other@example.com"), "");

    // A wrong code keeps the phase and says so.
    const std::string wrong = code == "00000000" ? "11111111" : "00000000";
    studio.processor.verifyCode(wrong);
    ASSERT_TRUE(studio.until([&] { return !studio.processor.view().busy; }));
    EXPECT_EQ(studio.processor.view().phase, SignInPhase::CodeSent);
    EXPECT_EQ(studio.processor.view().notice, "That code didn't work. Check it or send a new one.");
    EXPECT_TRUE(studio.processor.view().noticeErr);

    // Typed with a hyphen between its groups, the code is sent as its digits.
    studio.processor.verifyCode(juce::String(code.substr(0, 4) + "-" + code.substr(4)));
    ASSERT_TRUE(studio.until(
        [&]
        { return studio.processor.view().phase == SignInPhase::SignedIn && !studio.processor.view().busy; }));
    const auto v = studio.processor.view();
    EXPECT_EQ(v.account, "studio@example.com");
    EXPECT_EQ(v.notice, "");
    EXPECT_FALSE(v.noticeErr);
    EXPECT_FALSE(stored().empty()) << "the device key is kept in the secure store";

    // "otherEmail" while signed in only clears the notice.
    studio.processor.useAnotherEmail();
    EXPECT_EQ(studio.processor.view().phase, SignInPhase::SignedIn);

    studio.processor.signOut();
    EXPECT_EQ(studio.processor.view().phase, SignInPhase::SignedOut);
    EXPECT_EQ(studio.processor.view().account, "");
    EXPECT_EQ(studio.processor.view().email, "studio@example.com");
    ASSERT_TRUE(studio.until([&] { return stored().empty(); }));
}

TEST(SignIn, AStoredKeyStartsSignedInAndARejectedKeySignsOut)
{
    std::string key;
    {
        Studio first;
        ASSERT_TRUE(first.signIn());
        key = stored();
        ASSERT_FALSE(key.empty());

        // A second instance on this computer starts signed in from the secure store.
        BreloProcessor second;
        ASSERT_TRUE(
            first.until([&] { return second.view().phase == SignInPhase::SignedIn && !second.view().busy; }));
        EXPECT_EQ(second.view().account, "studio@example.com");
    }

    // A portal that does not know the key (a fresh service) rejects it at the account check.
    portaltest::PortalProcess other;
    setenv("QVBRELO_BASE", other.origin().c_str(), 1);
    TokenStore::save(key);
    BreloProcessor p;
    const auto deadline = juce::Time::getMillisecondCounter() + 15000;
    while (!(p.view().phase == SignInPhase::SignedOut && !p.view().busy) &&
           juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_EQ(p.view().phase, SignInPhase::SignedOut);
    EXPECT_EQ(p.view().notice, "This computer was signed out. Sign in again.");
    EXPECT_TRUE(p.view().noticeErr);
    const auto clearDeadline = juce::Time::getMillisecondCounter() + 5000;
    while (!stored().empty() && juce::Time::getMillisecondCounter() < clearDeadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    EXPECT_TRUE(stored().empty()) << "the rejected key is removed from the secure store";
}

TEST(SignIn, AnUnreachablePortalEndsInANoticeNotAHang)
{
    setenv("QVBRELO_BASE", "http://127.0.0.1:9", 1);
    TokenStore::clear();
    BreloProcessor p;
    const auto wait = [&](const std::function<bool()>& done)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (!done() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        return done();
    };
    ASSERT_TRUE(wait([&] { return p.view().phase == SignInPhase::SignedOut; }));
    p.requestCode("studio@example.com");
    ASSERT_TRUE(wait([&] { return !p.view().busy; }));
    EXPECT_EQ(p.view().phase, SignInPhase::SignedOut);
    EXPECT_EQ(p.view().notice, "No connection. Try again.");
    EXPECT_TRUE(p.view().noticeErr);
}
