/*
 * Passes a listener's text through the rate buckets and turns it into a track pick, a cleaned chat
 * line or nothing. The message rates come first, then parsing, then the rates of that kind.
 */
#include "service/rooms/ListenerGate.h"

#include "service/rooms/ChatRules.h"

namespace breloportal
{
Admitted ListenerGate::admit(ListenerBuckets& own, const std::string& address, const std::string& roomId,
                             const std::string& text, std::int64_t nowMs)
{
    prune(nowMs);
    // Counted before parsing: a flood costs a bucket check per message, not a JSON parse.
    if (!own.messages.take(nowMs) || !addressMessages.take(address, nowMs))
    {
        ++refused.texts;
        return {};
    }
    const auto msg = parseInbound(text);
    if (const auto* pick = std::get_if<TrackPick>(&msg))
    {
        if (!own.picks.take(nowMs))
        {
            ++refused.picks;
            return {};
        }
        return *pick;
    }
    if (const auto* chat = std::get_if<ChatText>(&msg))
    {
        auto name = cleanChatName(chat->name);
        auto body = cleanChatText(chat->text);
        if (name.empty() || body.empty())
            return {};
        // The first refusal ends the test, so a listener over their own rate draws nothing from
        // the address's or the room's allowance.
        if (!own.chat.take(nowMs) || !chatPerAddress.take(address, nowMs) || !chatPerRoom.take(roomId, nowMs))
        {
            ++refused.chat;
            return {};
        }
        return AdmittedChat{std::move(name), std::move(body)};
    }
    return {};
}

void ListenerGate::prune(std::int64_t nowMs)
{
    // Prunes at most once a minute, but at once when the clock has stepped back: 5000 after 90000
    // would otherwise wait out the difference.
    if (nowMs - lastPruneMs < 60000 && nowMs >= lastPruneMs)
        return;
    lastPruneMs = nowMs;
    addressMessages.prune(nowMs);
    chatPerAddress.prune(nowMs);
    chatPerRoom.prune(nowMs);
}
} // namespace breloportal
