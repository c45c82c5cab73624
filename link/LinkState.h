#pragma once

#include <cstdint>
#include <iosfwd>

// The ingest link's published state. The link stores it as a 32-bit integer in an atomic; every
// reader converts it back with linkStateFrom. 3..7 are final: the link thread has returned.
enum class LinkState : std::int32_t
{
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    OtherComputer = 3,
    SignedOut = 4,
    NoAccess = 5,
    OtherWindow = 6,
    Ended = 7,
};

// The state a published integer stands for; an integer outside 0..7 reads as Idle.
LinkState linkStateFrom(std::int32_t published);

// True for the states the link never leaves by itself.
bool isFinal(LinkState state);

// The state's name as written in code ("OtherComputer"), for logs and test messages.
const char* toString(LinkState state);
// Writes toString(state); test frameworks print the state with it.
std::ostream& operator<<(std::ostream& out, LinkState state);

// How the page and the studio's status line word the connection: "Connected", "Reconnecting" while
// connecting or backing off, "Disconnected" for everything else.
const char* netWord(LinkState state);
