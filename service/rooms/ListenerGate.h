#pragma once
// The rates at which listeners may send texts: each listener's own, its client address's and its
// room's. The single process and the edges of a cluster let listener texts through here.
#include "service/core/Limits.h"
#include "service/core/Pacing.h"
#include "service/rooms/RoomMessages.h"

#include <cstdint>
#include <string>
#include <variant>

namespace breloportal
{
// One listener's own allowances.
struct ListenerBuckets
{
    ListenerBuckets() = default;
    explicit ListenerBuckets(const ServiceLimits& l)
        : messages(l.listenerMessages), picks(l.trackPicks), chat(l.chatPerListener)
    {
    }
    TokenBucket messages;
    TokenBucket picks;
    TokenBucket chat;
};

// A chat line that passed every rate, its name and text already cleaned.
struct AdmittedChat
{
    std::string name;
    std::string text;
};
using Admitted = std::variant<std::monostate, TrackPick, AdmittedChat>;

// Refusals by kind, for the caller's figures.
struct GateRefusals
{
    std::uint64_t texts = 0; // over a listener's or an address's message rate
    std::uint64_t picks = 0;
    std::uint64_t chat = 0; // over a listener's, an address's or a room's chat rate
};

class ListenerGate
{
public:
    explicit ListenerGate(const ServiceLimits& l)
        : addressMessages(l.addressMessages), chatPerAddress(l.chatPerAddress), chatPerRoom(l.chatPerRoom)
    {
    }
    // What the text asks for once every rate it meets lets it through; monostate when a rate refused
    // it (counted) or it asks for nothing a listener may do.
    Admitted admit(ListenerBuckets& own, const std::string& address, const std::string& roomId,
                   const std::string& text, std::int64_t nowMs);
    const GateRefusals& refusals() const { return refused; }

private:
    void prune(std::int64_t nowMs);
    KeyedBuckets addressMessages; // by client address
    KeyedBuckets chatPerAddress;  // by client address
    KeyedBuckets chatPerRoom;     // by room id (in a cluster: of this edge's listeners)
    std::int64_t lastPruneMs = 0;
    GateRefusals refused;
};
} // namespace breloportal
