#include "service/cluster/ChatPublish.h"

#include "service/cluster/RoomWire.h"
#include "service/core/Text.h"

#include <exception>

namespace breloportal
{
bool storeAndPublishChat(Store& store, Bus& bus, const std::string& roomId, ChatLine line)
{
    std::exception_ptr storeFailed;
    try
    {
        line.id = store.addChat(roomId, line);
    }
    catch (const DatabaseError&)
    {
        storeFailed = std::current_exception();
    }
    const auto out = chatJson(line);
    const bool valid = isUtf8(out);
    // Everyone in the room, the writer too, hears it from the bus exactly once.
    if (valid)
        bus.publish(wire::room(roomId, "chat"), out);
    if (storeFailed)
        std::rethrow_exception(storeFailed);
    return valid;
}
} // namespace breloportal
