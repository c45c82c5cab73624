#pragma once

#include "link/LinkState.h"

#include <optional>

// What the broadcast session does when its link reaches a final state. Every ending stops the
// stream and closes the chat, which stays readable.
struct LinkEnding
{
    LinkState state;
    const char* notice; // shown to the user; through the sign-out when signsOut
    bool isError;
    bool endsRoom; // the room is ended on the portal too; otherwise the chat only closes here
    bool signsOut; // the key was rejected: the computer is signed out
};

// The ending for a final state; nothing while the link connects or reconnects by itself.
std::optional<LinkEnding> endingFor(LinkState state);
