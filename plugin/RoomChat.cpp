// Room chat (history, unread count, one-hour expiry) and the snapshot the editor shows.
#include "plugin/PluginProcessor.h"
#include "portal/PortalApi.h"

#include <algorithm>

namespace
{
// Limits what is kept, not what is counted: chatTotal runs on past it.
constexpr size_t kHistoryLimit = 200;
constexpr int kChatLimit = 500;
constexpr long long kReadableMs = 3600000;
} // namespace

// A new chatGen tells readers that their count belongs to another list; a closedAtMs of zero means
// no expiry is pending.
void BreloProcessor::openChat()
{
    chat.clear();
    ++chatGen;
    chatTotal = 0;
    unread = 0;
    chatOpen = true;
    closedAtMs = 0;
}

// The guard lets a room end once, so a second ending neither restarts the hour nor raises
// roomEnds. roomId and roomUrl stay, keeping the history readable until expireChat.
void BreloProcessor::closeChatLocally()
{
    if (roomId.isEmpty() || !chatOpen)
        return;
    chatOpen = false;
    closedAtMs = nowMs();
    ++roomEnds;
}

void BreloProcessor::closeChat(bool endOnPortal)
{
    // Checked here too, or a room already closed would be ended on the portal again.
    if (roomId.isEmpty() || !chatOpen)
        return;
    closeChatLocally();
    if (!endOnPortal)
        return;
    juce::String heldKey;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        heldKey = key;
    }
    if (heldKey.isEmpty())
        return;
    // Copied for the job, since roomId belongs to the message thread and may be cleared before the
    // job runs.
    const auto room = roomId;
    portalWorker.addJob([heldKey, room] { PortalApi::endRoom(heldKey, room); });
}

void BreloProcessor::expireChat()
{
    if (chatOpen || closedAtMs == 0 || nowMs() - closedAtMs < kReadableMs)
        return;
    roomId.clear();
    roomUrl.clear();
    chat.clear();
    ++chatGen;
    chatTotal = 0;
    closedAtMs = 0;
    unread = 0;
    chatView = false;
}

void BreloProcessor::pumpChat()
{
    if (link == nullptr)
        return;
    for (const auto& text : link->chat.drain())
    {
        // Text that does not parse yields a void value with an empty type, which no branch takes.
        const auto value =
            juce::JSON::parse(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
        const auto type = value.getProperty("type", {}).toString();
        if (type == "chat")
        {
            chat.push_back(value);
            ++chatTotal;
            if (chat.size() > kHistoryLimit)
                chat.erase(chat.begin());
            if (!chatView && !static_cast<bool>(value.getProperty("staff", false)))
                ++unread;
        }
        else if (type == "history")
        {
            // Replaces the list rather than adding to it: of 250 items the first 50 go, and
            // chatTotal restarts at 200 under a new generation.
            chat.clear();
            if (const auto* items = value.getProperty("items", {}).getArray())
                for (const auto& item : *items)
                    chat.push_back(item);
            if (chat.size() > kHistoryLimit)
                chat.erase(chat.begin(), chat.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
            ++chatGen;
            chatTotal = static_cast<int32_t>(chat.size());
            // Without an open flag the room counts as closed.
            if (!static_cast<bool>(value.getProperty("open", false)))
                closeChatLocally();
        }
        else if (type == "ended")
        {
            closeChatLocally();
        }
        else if (type == "status")
        {
            if (value.getProperty("state", {}).toString() == "ended")
                closeChatLocally();
        }
    }
}

bool BreloProcessor::sendChat(const juce::String& text)
{
    const auto line = text.trim().substring(0, kChatLimit);
    if (line.isEmpty() || !chatOpen || !onAir || link == nullptr)
        return false;
    // The var built below takes a reference to this object and frees it.
    auto* message = new juce::DynamicObject();
    message->setProperty("type", "chat");
    message->setProperty("text", line);
    const auto json = juce::JSON::toString(juce::var(message), true);
    return link->sendChat(json.toStdString());
}

void BreloProcessor::setChatView(bool visible)
{
    if (!visible)
    {
        chatView = false;
        return;
    }
    // A closed chat can still be viewed until it expires; with no room there is nothing to show.
    chatView = roomId.isNotEmpty();
    if (chatView)
        unread = 0;
}

BreloProcessor::ChatRead BreloProcessor::chatSince(int gen, int seen) const
{
    ChatRead read;
    read.gen = chatGen;
    read.total = chatTotal;
    read.open = chatOpen;
    read.ends = roomEnds;
    size_t first = 0;
    if (gen == chatGen)
    {
        // With 250 counted, 200 kept and 247 seen, k is 3 and reading starts at index 197; with 10
        // seen, 240 is clamped to 200 and the whole list goes out.
        const auto k = std::clamp<long long>(static_cast<long long>(chatTotal) - seen, 0,
                                             static_cast<long long>(chat.size()));
        first = chat.size() - static_cast<size_t>(k);
    }
    for (size_t i = first; i < chat.size(); ++i)
        read.items.add(chat[i]);
    return read;
}

BreloProcessor::View BreloProcessor::view() const
{
    View v;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        v.phase = readPhase(phase);
        v.busy = busy > 0;
        v.email = email;
        v.account = account;
        v.notice = notice;
        v.noticeErr = noticeErr;
        v.name = name;
        v.portalCause = portalCause;
    }
    if (onAir && link != nullptr)
    {
        v.streaming = true;
        v.net = link->currentState();
        v.listeners = link->listeners.load();
    }
    else
    {
        // Covers the wait for the room and for an earlier link's stop, both shown as connecting.
        v.streaming = linkWanted || creating;
        v.net = v.streaming ? LinkState::Connecting : LinkState::Idle;
        v.listeners = 0;
    }
    v.opus = opus;
    v.room = roomId.isNotEmpty();
    v.chatOpen = chatOpen;
    v.chatView = chatView;
    v.unread = unread;
    v.copied = copiedCount;
    v.url = roomUrl;
    return v;
}
