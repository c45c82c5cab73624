#pragma once
// A chat line into the room's history and onto the bus, whoever wrote it (a listener at an edge, the
// studio at its ingest).
#include "service/bus/Bus.h"
#include "service/rooms/RoomMessages.h"
#include "service/store/Store.h"

#include <string>

namespace breloportal
{
// Stores the line, then publishes it to the room. A store that fails loses the line from the history,
// not from the room: it is published first, then the DatabaseError goes on to the caller. False when
// the built text is not valid UTF-8 (nothing was published).
bool storeAndPublishChat(Store& store, Bus& bus, const std::string& roomId, ChatLine line);
} // namespace breloportal
