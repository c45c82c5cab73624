#pragma once
// A listener's socket as the rooms keep it: its peer, its client address, the track it wants and
// its own allowances. The single process and a cluster's edges keep the same.
#include "service/rooms/ListenerGate.h"
#include "service/rooms/Peer.h"
#include "service/rooms/RoomMessages.h"

#include <memory>
#include <string>

namespace breloportal
{
struct RoomListener
{
    std::shared_ptr<Peer> peer;
    std::string address;
    TrackChoice choice = TrackChoice::Follow;
    ListenerBuckets buckets;
};
} // namespace breloportal
