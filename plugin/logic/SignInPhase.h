#pragma once

#include <cstdint>
#include <iosfwd>

// Where the sign-in flow stands. The page knows each phase by its word (toString).
enum class SignInPhase : std::int32_t
{
    Loading = 0,   // the stored key has not been looked up yet
    SignedOut = 1, // no key: the user can ask for a code
    CodeSent = 2,  // a code was mailed; the user can type it
    SignedIn = 3,  // a key is held
};

// The page's word for the phase: "loading", "signedOut", "codeSent", "signedIn".
const char* toString(SignInPhase phase);
// Writes toString(phase); test frameworks print the phase with it.
std::ostream& operator<<(std::ostream& out, SignInPhase phase);

// The processor keeps the phase in a plain 32-bit member; these two are the only conversions
// between that number and the names. A number outside 0..3 reads as Loading.
SignInPhase readPhase(std::int32_t member);
void writePhase(std::int32_t& member, SignInPhase phase);
