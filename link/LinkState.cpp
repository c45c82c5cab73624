/*
 * Maps link states to and from the integer they are published as, and to the words shown for them;
 * nothing here holds state of its own.
 */
#include "link/LinkState.h"

#include <ostream>

LinkState linkStateFrom(std::int32_t published)
{
    if (published < static_cast<std::int32_t>(LinkState::Idle) ||
        published > static_cast<std::int32_t>(LinkState::Ended))
        return LinkState::Idle;
    return static_cast<LinkState>(published);
}

bool isFinal(LinkState state)
{
    // Rests on the order of the enumerators: one added after OtherComputer counts as final,
    // whatever its meaning.
    return state >= LinkState::OtherComputer;
}

const char* toString(LinkState state)
{
    switch (state)
    {
    case LinkState::Idle:
        return "Idle";
    case LinkState::Connecting:
        return "Connecting";
    case LinkState::Connected:
        return "Connected";
    case LinkState::OtherComputer:
        return "OtherComputer";
    case LinkState::SignedOut:
        return "SignedOut";
    case LinkState::NoAccess:
        return "NoAccess";
    case LinkState::OtherWindow:
        return "OtherWindow";
    case LinkState::Ended:
        return "Ended";
    }
    // Reached only by a value that names no enumerator, since every one returns above.
    return "Idle";
}

const char* netWord(LinkState state)
{
    switch (state)
    {
    case LinkState::Connected:
        return "Connected";
    case LinkState::Connecting:
        return "Reconnecting";
    default:
        return "Disconnected";
    }
}

std::ostream& operator<<(std::ostream& out, LinkState state)
{
    return out << toString(state);
}
