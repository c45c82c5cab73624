/*
 * Checks a studio's key hash at two moments: ingestRefusal before the upgrade, ingestAccount again
 * once the socket is open.
 */
#include "service/rooms/IngestAccess.h"

#include "link/CloseCodes.h"

namespace breloportal
{
int ingestRefusal(Store& store, const std::string& roomId, const std::string& keyHash)
{
    // The key is settled before the room is looked up, so an unknown key gets 401 whether or not
    // the room exists.
    const auto email = keyHash.empty() ? std::nullopt : store.accountOfKey(keyHash);
    if (!email)
        return 401;
    const auto room = store.room(roomId);
    if (!room)
        return 404;
    // An account the operator denied keeps its keys but may not broadcast.
    if (room->email != *email || store.denied(*email))
        return 403;
    if (room->endedMs != 0)
        return 410;
    return 0;
}

std::optional<std::string> ingestAccount(Store& store, Peer& studio, const std::string& keyHash)
{
    auto email = store.accountOfKey(keyHash);
    if (!email)
        studio.close(qvbrelo::closing::signedOut);
    return email;
}
} // namespace breloportal
