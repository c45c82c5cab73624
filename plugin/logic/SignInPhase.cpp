/*
 * Converts the sign-in phase between its enum, the number the processor stores and the word the
 * page reads.
 */
#include "plugin/logic/SignInPhase.h"

#include <ostream>

const char* toString(SignInPhase phase)
{
    switch (phase)
    {
    case SignInPhase::Loading:
        return "loading";
    case SignInPhase::SignedOut:
        return "signedOut";
    case SignInPhase::CodeSent:
        return "codeSent";
    case SignInPhase::SignedIn:
        return "signedIn";
    }
    // Reached only by a number cast to the enum without readPhase; it falls back to the same phase
    // as readPhase does.
    return "loading";
}

SignInPhase readPhase(std::int32_t member)
{
    if (member < static_cast<std::int32_t>(SignInPhase::Loading) ||
        member > static_cast<std::int32_t>(SignInPhase::SignedIn))
        return SignInPhase::Loading;
    return static_cast<SignInPhase>(member);
}

void writePhase(std::int32_t& member, SignInPhase phase)
{
    member = static_cast<std::int32_t>(phase);
}

std::ostream& operator<<(std::ostream& out, SignInPhase phase)
{
    return out << toString(phase);
}
