// The studio's rooms: listing, creating, renaming and ending them.
#include "service/api/Api.h"
#include "service/api/ApiReplies.h"
#include "service/core/Crypto.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace breloportal
{
using namespace apireplies;

namespace
{
// The broadcast's name a create or rename request gives, or the refusal to answer with.
std::variant<std::string, HttpReply> roomNameIn(const std::string& body)
{
    const auto o = parseObject(body);
    if (!o)
        return fail(400, "The request is not valid JSON.");
    // Tested after cleaning, so a name that cleanName reduces to nothing is refused as well.
    auto name = cleanName(field(*o, "name"), maxRoomNameChars);
    if (name.empty())
        return fail(400, "Give the broadcast a name of 1 to 80 characters.");
    return name;
}
} // namespace

// Replies with the account's address alone; a 200 tells the client that its sign-in still holds.
HttpReply Api::projects(const HttpAsk& ask)
{
    const auto email = accountOf(ask);
    if (email.empty())
        return fail(401, "Sign in again.");
    json::object o;
    o["email"] = email;
    return ok(o);
}

HttpReply Api::createRoom(const HttpAsk& ask)
{
    const auto email = accountOf(ask);
    if (email.empty())
        return fail(401, "Sign in again.");
    auto named = roomNameIn(ask.body);
    if (auto* refusal = std::get_if<HttpReply>(&named))
        return std::move(*refusal);
    // A reference into named, which must therefore stay alive until the room is stored.
    const auto& name = std::get<std::string>(named);
    // An operator's deny holds in development mode too, where every other account may broadcast.
    if (store.denied(email) || (!options.dev && !store.mayBroadcast(email)))
        return fail(403, "This account may not broadcast.");
    if (auto refusal = limited(roomsPerAccount, email))
        return std::move(*refusal);
    // Recorded only once the checks above have passed, so a refused request does not use up the
    // account's allowance.
    store.rateRecord(roomsPerAccount, email, clock.nowMs());
    // The id is 8 random bytes in hex, 16 characters, and also forms the end of the listening
    // link.
    RoomRecord room{hex(randomBytes(8)), email, name, clock.nowMs(), 0};
    store.addRoom(room);
    json::object o;
    o["id"] = room.id;
    o["url"] = options.publicUrl + "/l/" + room.id;
    return ok(o);
}

// Checks run in a fixed order: unknown action 404, not signed in 401, no such room 404, someone
// else's room 403. Nothing is changed before the ownership check.
HttpReply Api::roomAction(const HttpAsk& ask, const std::string& id, const std::string& action)
{
    if (action != "end" && action != "name")
        return fail(404, "Not found.");
    const auto email = accountOf(ask);
    if (email.empty())
        return fail(401, "Sign in again.");
    // A malformed id is answered like an unknown one, without asking the store.
    const auto room = isRoomId(id) ? store.room(id) : std::nullopt;
    if (!room)
        return fail(404, "No such broadcast.");
    if (room->email != email)
        return fail(403, "This broadcast belongs to another account.");
    if (action == "end")
    {
        // Ending a room twice answers 200 both times, but the second call leaves the store and the
        // hub alone, so a client may repeat the request.
        if (room->endedMs == 0)
        {
            store.endRoom(id, clock.nowMs());
            hub.endRoom(id);
        }
        return HttpReply{200, "{}"};
    }
    auto named = roomNameIn(ask.body);
    if (auto* refusal = std::get_if<HttpReply>(&named))
        return std::move(*refusal);
    const auto& name = std::get<std::string>(named);
    // Comes after the name check, so a bad name for an ended room gets 400, not 410.
    if (room->endedMs != 0)
        return fail(410, "This broadcast has ended.");
    // The store goes first, because the hub is told only the id and not the new name.
    store.renameRoom(id, name);
    hub.renamed(id);
    return HttpReply{200, "{}"};
}
} // namespace breloportal
