#pragma once
// The WebSocket close codes the portal ends a studio's or a listener's socket with, each with the
// reason it sends. The studio's link classifies by these codes (and "ended" by its reason).
#include <cstdint>
#include <string_view>

namespace qvbrelo
{
struct CloseCode
{
    std::uint16_t code;
    std::string_view reason;
};

namespace closing
{
// The room ended (its owner ended it, or it was deleted): the studio stops for good.
constexpr CloseCode ended{1000, "ended"};
// The portal is stopping: studios reconnect and go on in the same room.
constexpr CloseCode goingAway{1001, "going away"};
constexpr CloseCode noSuchRoom{1008, "no such room"};
// A studio sending frames or bytes beyond its rate.
constexpr CloseCode tooFast{1008, "too fast"};
// A listener whose socket fell too far behind.
constexpr CloseCode tooSlow{1008, "too slow"};
constexpr CloseCode signedOut{4401, "signed out"};
constexpr CloseCode noAccess{4403, "no access"};
// The same account went live from another computer, or from another window on this one.
constexpr CloseCode anotherComputer{4409, "another computer"};
constexpr CloseCode anotherWindow{4410, "another window"};
} // namespace closing
} // namespace qvbrelo
