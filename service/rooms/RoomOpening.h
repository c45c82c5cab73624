#pragma once
// What a socket is told when it opens on a room, and how a built text reaches a peer: the same for
// the single process's RoomHub and for the relays of a cluster.
#include "service/rooms/Peer.h"
#include "service/rooms/RoomMessages.h"
#include "service/store/Store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace breloportal
{
// The chat an opening socket gets: the lines of the last hour, at most historyLimit, oldest first.
std::vector<ChatLine> openingChat(Store& store, const std::string& roomId, std::int64_t nowMs);
// A built text as a buffer peers share; nullptr, counted in refused, when it is not valid UTF-8 (a
// text that is not is never sent).
std::shared_ptr<const std::string> checkedText(std::string built, std::uint64_t& refused);
// Sends a checked text; false when it was refused.
bool sendText(Peer& peer, std::string built, std::uint64_t& refused);
// A listener opening on a room that has ended: the chat so far, "ended", then the close "ended".
void endedRoomOpened(Peer& peer, const std::vector<ChatLine>& history, std::uint64_t& refused);
} // namespace breloportal
