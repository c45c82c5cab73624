// Retention: expired codes and windows, old chat, abandoned and ended rooms, unused keys.
#include "service/api/Api.h"
#include "service/api/ApiReplies.h"
#include "service/core/Crypto.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace breloportal
{
using namespace apireplies;

void Api::maintain()
{
    const auto now = clock.nowMs();
    try
    {
        maintainStore(now);
    }
    catch (const DatabaseError& e)
    {
        database.failed("maintenance", e);
    }
}

void Api::maintainStore(std::int64_t now)
{
    constexpr std::int64_t hourMs = 60 * minuteMs, dayMs = 24 * hourMs;
    store.pruneCodes(now);
    for (const auto* window :
         {&codesPerAddress, &codesPerAccount, &codesPerClient, &codesTotal, &wrongCodes, &roomsPerAccount})
        store.ratePrune(*window, now);
    store.pruneChat(now - chatKeepMs);
    store.setKeyCutoff(now - options.retention.keyUnusedDays * dayMs);
    // A room with its studio attached is seen now; one whose studio has been gone too long ends.
    for (const auto& room : store.openRooms())
    {
        if (hub.hasStudio(room.id))
            store.roomSeen(room.id, now);
        else if (now - std::max(room.createdMs, room.seenMs) >= options.retention.roomIdleHours * hourMs)
        {
            store.endRoom(room.id, now);
            hub.endRoom(room.id);
            log.info("room " + room.id + " ended: its studio has been gone for " +
                     std::to_string(options.retention.roomIdleHours) + " h");
        }
    }
    if (const auto purged = store.purgeEndedRooms(now - options.retention.purgeDays * dayMs); purged > 0)
        log.info("purged " + std::to_string(purged) + " ended rooms and their chat");
}
} // namespace breloportal
