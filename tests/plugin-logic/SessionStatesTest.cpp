// The session's named states: the sign-in phase as the page words it, and what each final link
// state does to the broadcast.
#include "plugin/logic/LinkEnding.h"
#include "plugin/logic/SignInPhase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

TEST(SignInPhase, StoredNumbersAndThePagesWords)
{
    const std::pair<SignInPhase, const char*> cases[] = {
        {SignInPhase::Loading, "loading"},
        {SignInPhase::SignedOut, "signedOut"},
        {SignInPhase::CodeSent, "codeSent"},
        {SignInPhase::SignedIn, "signedIn"},
    };
    // One variable carries through the whole loop, so each write has to replace the phase stored
    // before it.
    std::int32_t member = -1;
    for (const auto& [phase, word] : cases)
    {
        EXPECT_STREQ(toString(phase), word);
        writePhase(member, phase);
        EXPECT_EQ(readPhase(member), phase) << word;
    }
    // A stored number that belongs to no phase reads as Loading instead of becoming an enum value
    // without a name.
    for (const std::int32_t stray : {-1, 4})
        EXPECT_EQ(readPhase(stray), SignInPhase::Loading) << stray;
}

TEST(LinkEnding, EachFinalStateHasOneEndingAndTheOthersNone)
{
    // When final is false, endingFor must return nothing and the fields after it are not compared.
    struct Case
    {
        LinkState state;
        bool final;
        std::string notice;
        bool isError, endsRoom, signsOut;
    };
    // The two flags are independent. OtherComputer and NoAccess end the room, SignedOut only signs
    // out, and OtherWindow does neither although it is an error. Ended is the one final state
    // whose notice is not an error.
    const Case cases[] = {
        {LinkState::Idle, false, "", false, false, false},
        {LinkState::Connecting, false, "", false, false, false},
        {LinkState::Connected, false, "", false, false, false},
        {LinkState::OtherComputer, true, "Another computer is streaming.", true, true, false},
        {LinkState::SignedOut, true, "This computer was signed out. Sign in again.", true, false, true},
        {LinkState::NoAccess, true, "No access to this broadcast.", true, true, false},
        {LinkState::OtherWindow, true, "Streaming in another window.", true, false, false},
        {LinkState::Ended, true, "This broadcast has ended.", false, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(toString(c.state));
        const auto ending = endingFor(c.state);
        // Fatal on a mismatch, so an ending that should exist but does not is reported here rather
        // than skipped by the check below.
        ASSERT_EQ(ending.has_value(), c.final);
        if (!ending)
            continue;
        EXPECT_EQ(ending->state, c.state);
        EXPECT_EQ(ending->notice, c.notice);
        EXPECT_EQ(ending->isError, c.isError);
        EXPECT_EQ(ending->endsRoom, c.endsRoom);
        EXPECT_EQ(ending->signsOut, c.signsOut);
    }
}

} // namespace
