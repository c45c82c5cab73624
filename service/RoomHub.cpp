/*
 * Connects one studio and its listeners per room, passing audio frames and hellos from studio to
 * listeners and chat to everyone. Three maps must agree: rooms holds the live state, peerRoom
 * leads from a connection to its room, and studioRoom from an account to the room it sends to.
 * Text, binary and close events find their room through liveOf and do nothing for a connection
 * already taken out of peerRoom, so a late event from a replaced studio cannot disturb its
 * successor. The refusal checks only return a status; the opened methods do the registering.
 */
#include "service/RoomHub.h"

#include "service/ChatRules.h"
#include "service/FrameCheck.h"

namespace breloportal
{
namespace
{
std::shared_ptr<const std::string> shared(std::string text)
{
    return std::make_shared<const std::string>(std::move(text));
}
} // namespace

// Returns 0 to accept, else an HTTP status. The checks run from key to room to owner, so a caller
// without a valid key gets 401 whether or not the room exists, and 410 goes only to the owner.
int RoomHub::ingestRefusal(const std::string& roomId, const std::string& keyHash) const
{
    const auto email = keyHash.empty() ? std::nullopt : store.accountOfKey(keyHash);
    if (!email)
        return 401;
    const auto room = store.room(roomId);
    if (!room)
        return 404;
    if (room->email != *email)
        return 403;
    if (room->endedMs != 0)
        return 410;
    return 0;
}

// An ended room is let through, since listenerOpened still sends its chat history before closing
// with 1000.
int RoomHub::listenRefusal(const std::string& roomId) const
{
    return store.room(roomId) ? 0 : 404;
}

std::vector<ChatLine> RoomHub::recentChat(const std::string& roomId)
{
    return store.chat(roomId, clock.nowMs() - chatKeepMs, historyLimit);
}

void RoomHub::ingestOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                           const std::string& keyHash)
{
    const auto email = store.accountOfKey(keyHash);
    if (!email)
    {
        peer->close(4401, "signed out");
        return;
    }
    // One live ingest per account: the older one learns whether another computer or another window took over.
    if (const auto old = studioRoom.find(*email); old != studioRoom.end())
    {
        auto& oldLive = rooms[old->second];
        if (oldLive.studio)
        {
            const bool sameComputer = oldLive.studioKey == keyHash;
            oldLive.studio->close(sameComputer ? 4410 : 4409,
                                  sameComputer ? "another window" : "another computer");
            peerRoom.erase(oldLive.studio.get());
            oldLive.studio.reset();
        }
        // Copied because erasing the entry invalidates old, and dropIfEmpty needs the id
        // afterwards.
        const auto oldRoom = old->second;
        studioRoom.erase(old);
        dropIfEmpty(oldRoom);
    }
    // Looked up only after the drop above: when the account reopens the same room and it has no
    // listeners, dropIfEmpty has just erased that entry.
    auto& live = rooms[roomId];
    live.studio = peer;
    live.studioKey = keyHash;
    live.studioEmail = *email;
    studioRoom[*email] = roomId;
    peerRoom[peer.get()] = roomId;
    // Forced, because a takeover within a room leaves sentCounts in place: if the old studio was
    // last told of 5 listeners and the same 5 remain, the new one would otherwise hear nothing.
    announceCounts(live, true);
    peer->send(shared(historyJson(recentChat(roomId), true)), false);
}

// Returns null for an unknown connection, leaving isStudio untouched; the pointer is valid only
// until the room is erased.
RoomHub::Live* RoomHub::liveOf(Peer* peer, bool* isStudio)
{
    const auto it = peerRoom.find(peer);
    if (it == peerRoom.end())
        return nullptr;
    const auto room = rooms.find(it->second);
    if (room == rooms.end())
        return nullptr;
    *isStudio = room->second.studio.get() == peer;
    return &room->second;
}

void RoomHub::ingestText(Peer* peer, const std::string& text)
{
    bool studio = false;
    auto* live = liveOf(peer, &studio);
    if (!live || !studio)
        return;
    const auto roomId = peerRoom[peer];
    const auto msg = parseInbound(text);
    if (const auto* hello = std::get_if<Hello>(&msg))
    {
        live->hello = *hello;
        const auto out = shared(helloJson(*hello));
        for (auto& [p, l] : live->listeners)
            l.peer->send(out, false);
        // The studio's track feeds into the counts, so a new hello can change them with the same
        // listeners.
        announceCounts(*live, false);
    }
    else if (const auto* chat = std::get_if<ChatText>(&msg))
    {
        auto textClean = cleanChatText(chat->text);
        if (textClean.empty())
            return;
        const auto room = store.room(roomId);
        relayChat(roomId, *live,
                  ChatLine{0, room ? room->name : "Studio", std::move(textClean), true, std::nullopt, 0});
    }
}

void RoomHub::ingestBinary(Peer* peer, const std::shared_ptr<const std::string>& frame)
{
    bool studio = false;
    auto* live = liveOf(peer, &studio);
    if (!live || !studio)
        return;
    ++counters.framesIn;
    const auto info = checkFrame(*frame);
    if (!info)
    {
        ++counters.framesRefused;
        return;
    }
    // Counted once per accepted frame, not per listener: 1000 bytes sent to three listeners add
    // 1000.
    counters.bytesRelayed += frame->size();
    const auto studioTrack = live->hello ? live->hello->track : FrameTrack::Flac;
    // Listeners share the one buffer; each gets the frame only if its choice, resolved against the
    // studio's track, matches the frame's.
    for (auto& [p, l] : live->listeners)
        if (effectiveTrack(l.choice, studioTrack) == info->track)
            l.peer->send(frame, true);
}

void RoomHub::ingestClosed(Peer* peer)
{
    bool studio = false;
    auto* live = liveOf(peer, &studio);
    if (!live || !studio)
        return;
    const auto roomId = peerRoom[peer];
    studioRoom.erase(live->studioEmail);
    // The hello stays while listeners remain, so someone joining before the studio returns still
    // receives it.
    live->studio.reset();
    live->sentCounts.reset();
    peerRoom.erase(peer);
    dropIfEmpty(roomId);
}

void RoomHub::listenerOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId)
{
    const auto room = store.room(roomId);
    if (!room)
    {
        peer->close(1008, "no such room");
        return;
    }
    if (room->endedMs != 0)
    {
        peer->send(shared(historyJson(recentChat(roomId), false)), false);
        peer->send(shared(endedJson()), false);
        peer->close(1000, "ended");
        return;
    }
    auto& live = rooms[roomId];
    live.listeners[peer.get()] = Listener{peer};
    peerRoom[peer.get()] = roomId;
    if (live.hello)
        peer->send(shared(helloJson(*live.hello)), false);
    peer->send(shared(historyJson(recentChat(roomId), true)), false);
    announceCounts(live, false);
}

void RoomHub::listenerText(Peer* peer, const std::string& text)
{
    bool studio = false;
    auto* live = liveOf(peer, &studio);
    if (!live || studio)
        return;
    auto& listener = live->listeners[peer];
    const auto msg = parseInbound(text);
    if (const auto* pick = std::get_if<TrackPick>(&msg))
    {
        listener.choice = pick->choice;
        announceCounts(*live, false);
    }
    else if (const auto* chat = std::get_if<ChatText>(&msg))
    {
        const auto now = clock.nowMs();
        auto name = cleanChatName(chat->name);
        auto body = cleanChatText(chat->text);
        // A refused message leaves lastChatMs alone, so retrying too early does not lengthen the
        // wait.
        if (name.empty() || body.empty() || now - listener.lastChatMs < listenerChatGapMs)
            return;
        listener.lastChatMs = now;
        // Taken before name is moved into the line.
        const int slot = chatSlot(name);
        relayChat(peerRoom[peer], *live, ChatLine{0, std::move(name), std::move(body), false, slot, 0});
    }
}

void RoomHub::listenerClosed(Peer* peer)
{
    bool studio = false;
    auto* live = liveOf(peer, &studio);
    if (!live || studio)
        return;
    const auto roomId = peerRoom[peer];
    live->listeners.erase(peer);
    peerRoom.erase(peer);
    // Must come before dropIfEmpty, which may erase the room live points to.
    announceCounts(*live, false);
    dropIfEmpty(roomId);
}

void RoomHub::endRoom(const std::string& roomId)
{
    const auto it = rooms.find(roomId);
    if (it == rooms.end())
        return;
    // The room leaves the map before anyone is told, so a close event arriving during the loop
    // finds no room and returns without touching the listeners being walked.
    Live live = std::move(it->second);
    rooms.erase(it);
    const auto ended = shared(endedJson());
    if (live.studio)
    {
        live.studio->send(ended, false);
        live.studio->close(1000, "ended");
        peerRoom.erase(live.studio.get());
        studioRoom.erase(live.studioEmail);
    }
    for (auto& [p, l] : live.listeners)
    {
        l.peer->send(ended, false);
        l.peer->close(1000, "ended");
        peerRoom.erase(p);
    }
}

bool RoomHub::closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason)
{
    const auto it = rooms.find(roomId);
    if (it == rooms.end() || !it->second.studio)
        return false;
    // Holds the connection alive, since ingestClosed resets the room's pointer to it.
    auto studio = it->second.studio;
    studio->close(code, reason);
    ingestClosed(studio.get());
    return true;
}

void RoomHub::announceCounts(Live& live, bool force)
{
    if (!live.studio)
        return;
    const auto studioTrack = live.hello ? live.hello->track : FrameTrack::Flac;
    ListenerCounts counts;
    for (const auto& [p, l] : live.listeners)
        addListener(counts, l.choice, studioTrack);
    if (!force && live.sentCounts && *live.sentCounts == counts)
        return;
    live.sentCounts = counts;
    live.studio->send(shared(listenersJson(counts.n, counts.flac, counts.opus)), false);
}

void RoomHub::relayChat(const std::string& roomId, Live& live, ChatLine line)
{
    line.atMs = clock.nowMs();
    // Stored first so that the line goes out with its id; the sender gets it back as well.
    line.id = store.addChat(roomId, line);
    const auto out = shared(chatJson(line));
    if (live.studio)
        live.studio->send(out, false);
    for (auto& [p, l] : live.listeners)
        l.peer->send(out, false);
}

void RoomHub::dropIfEmpty(const std::string& roomId)
{
    const auto it = rooms.find(roomId);
    if (it != rooms.end() && !it->second.studio && it->second.listeners.empty())
        rooms.erase(it);
}
} // namespace breloportal
