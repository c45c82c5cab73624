/*
 * Builds the opening messages of a room and passes each through a UTF-8 check before it reaches a
 * peer; the caller owns the count of refused texts.
 */
#include "service/rooms/RoomOpening.h"

#include "link/CloseCodes.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"

namespace breloportal
{
std::vector<ChatLine> openingChat(Store& store, const std::string& roomId, std::int64_t nowMs)
{
    return store.chat(roomId, nowMs - chatKeepMs, historyLimit);
}

std::shared_ptr<const std::string> checkedText(std::string built, std::uint64_t& refused)
{
    if (!isUtf8(built))
    {
        ++refused;
        return nullptr;
    }
    return std::make_shared<const std::string>(std::move(built));
}

bool sendText(Peer& peer, std::string built, std::uint64_t& refused)
{
    const auto out = checkedText(std::move(built), refused);
    if (out)
        peer.send(out, false);
    return out != nullptr;
}

void endedRoomOpened(Peer& peer, const std::vector<ChatLine>& history, std::uint64_t& refused)
{
    // Both texts go out before the close. One that is refused is only counted, and the close still
    // follows.
    sendText(peer, historyJson(history, false), refused);
    sendText(peer, endedJson(), refused);
    peer.close(qvbrelo::closing::ended);
}
} // namespace breloportal
