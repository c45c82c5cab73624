#include "plugin/logic/LinkEnding.h"

namespace
{
// A room is ended here only when nobody else owns it now and the key still counts: not after a
// sign-out, not when another window took it over, not when the portal ended it itself.
constexpr LinkEnding kEndings[] = {
    {LinkState::OtherComputer, "Another computer is streaming.", true, true, false},
    {LinkState::SignedOut, "This computer was signed out. Sign in again.", true, false, true},
    {LinkState::NoAccess, "No access to this broadcast.", true, true, false},
    {LinkState::OtherWindow, "Streaming in another window.", true, false, false},
    {LinkState::Ended, "This broadcast has ended.", false, false, false},
};
} // namespace

std::optional<LinkEnding> endingFor(LinkState state)
{
    for (const auto& ending : kEndings)
        if (ending.state == state)
            return ending;
    return std::nullopt;
}
