// The hub's figures for /metrics and the closing of every socket when the service stops.
#include "service/rooms/RoomHub.h"

#include <vector>

namespace breloportal
{
// A room with listeners but no studio answers false, the same as a room with no entry.
bool RoomHub::hasStudio(const std::string& roomId) const
{
    const auto it = rooms.find(roomId);
    return it != rooms.end() && it->second.studio != nullptr;
}

// The room, studio and listener figures are recounted from the live maps at each call, while the
// others are copied from running totals.
void RoomHub::fillFigures(PortalFigures& f) const
{
    f.roomsLive = rooms.size();
    f.studiosConnected = studioRoom.size();
    f.listenersFlac = f.listenersOpus = 0;
    for (const auto& [id, live] : rooms)
    {
        // Until the studio has said hello, its room is counted as a lossless one.
        const auto studioTrack = live.hello ? live.hello->track : FrameTrack::Flac;
        for (const auto& [p, l] : live.listeners)
            ++(effectiveTrack(l.choice, studioTrack) == FrameTrack::Flac ? f.listenersFlac : f.listenersOpus);
    }
    // Frames taken in less those refused: 1000 in and 3 refused give 997 relayed.
    f.framesRelayed = counters.framesIn - counters.framesRefused;
    f.bytesRelayed = counters.bytesRelayed;
    f.framesMalformed = counters.framesRefused;
    f.slowListenersDropped = counters.slowListenersDropped;
    f.ingestsOverRate = counters.ingestsOverRate;
    f.listenerConnectionsRefused = counters.connectionsRefused;
}

// An entry appears only with a room's first listener, so rooms nobody listens to are absent from
// the result.
std::map<std::string, ListenerCounts> RoomHub::roomListeners() const
{
    std::map<std::string, ListenerCounts> out;
    for (const auto& [id, live] : rooms)
    {
        const auto studioTrack = live.hello ? live.hello->track : FrameTrack::Flac;
        for (const auto& [p, l] : live.listeners)
            addListener(out[id], l.choice, studioTrack);
    }
    return out;
}

void RoomHub::closeAll(std::uint16_t code, const std::string& reason)
{
    // Closing may call back into the hub (a peer that is already gone); work on a copy.
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& [id, live] : rooms)
    {
        if (live.studio)
            peers.push_back(live.studio);
        for (const auto& [p, l] : live.listeners)
            peers.push_back(l.peer);
    }
    // The copied pointers also keep each peer alive should a callback drop the hub's own reference
    // during the loop.
    for (const auto& peer : peers)
        peer->close(code, reason);
}
} // namespace breloportal
