/*
 * Holds the live side of the rooms and relays frames, chat and listener counts between a studio
 * and its listeners. Three maps must stay in step: rooms holds the state of each room, peerRoom
 * leads from a peer to its room, and studioRoom from an account to the room it broadcasts in.
 * Messages and closings find their room through liveOf, which also tells the studio from a
 * listener. An entry lives only while a studio or a listener is attached; names, chat and the end
 * of a room come from the store.
 */
#include "service/rooms/RoomHub.h"

#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"
#include "service/rooms/FrameCheck.h"
#include "service/rooms/IngestAccess.h"
#include "service/rooms/RoomOpening.h"
#include "service/rooms/TakeOver.h"

namespace breloportal
{
namespace
{
// A null text is skipped, so callers can hand over the result of checkedText or roomText as it is.
void sendTo(Peer& peer, const std::shared_ptr<const std::string>& out)
{
    if (out)
        peer.send(out, false);
}
} // namespace

std::shared_ptr<const std::string> RoomHub::checkedText(std::string built)
{
    return breloportal::checkedText(std::move(built), counters.textsRefused);
}

int RoomHub::ingestRefusal(const std::string& roomId, const std::string& keyHash) const
{
    return breloportal::ingestRefusal(store, roomId, keyHash);
}

int RoomHub::listenRefusal(const std::string& roomId) const
{
    return store.room(roomId) ? 0 : 404;
}

std::vector<ChatLine> RoomHub::recentChat(const std::string& roomId)
{
    return openingChat(store, roomId, clock.nowMs());
}

void RoomHub::ingestOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                           const std::string& keyHash)
{
    const auto email = ingestAccount(store, *peer, keyHash);
    if (!email)
        return;
    // One live ingest per account: the older one learns whether another computer or another window took over.
    if (const auto old = studioRoom.find(*email); old != studioRoom.end())
    {
        auto& oldLive = rooms[old->second];
        if (oldLive.studio)
        {
            oldLive.studio->close(takeOverClose(oldLive.studioKey, keyHash));
            // Without its peerRoom entry the replaced studio is unknown to liveOf, so its own
            // closing later cannot detach the studio that took over.
            peerRoom.erase(oldLive.studio.get());
            oldLive.studio.reset();
        }
        // Copied because erasing the entry destroys the string that dropIfEmpty still needs.
        const auto oldRoom = old->second;
        studioRoom.erase(old);
        dropIfEmpty(oldRoom);
    }
    // Looked up only now: when a studio reconnects to the same room and nobody listens,
    // dropIfEmpty has just removed the entry and this makes a new one.
    auto& live = rooms[roomId];
    live.studio = peer;
    live.studioKey = keyHash;
    live.studioEmail = *email;
    studioRoom[*email] = roomId;
    peerRoom[peer.get()] = roomId;
    // Forced, since sentCounts may hold what an earlier connection was told and this one has heard
    // nothing yet.
    announceCounts(live, true);
    sendTo(*peer, checkedText(historyJson(recentChat(roomId), true)));
}

// Finds the room a peer is attached to, or null when it is attached to none. isStudio is written
// only when a room is found, so callers set it to false first.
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
        // Stored before the counts are made, because listeners on Follow are counted under the
        // track named here.
        live->hello = *hello;
        // Counts and tracks first: the hello stays the last word before the frames it describes.
        announceCounts(*live, false);
        const auto out = checkedText(helloJson(*hello));
        for (auto& [p, l] : live->listeners)
            sendTo(*l.peer, out);
    }
    else if (const auto* chat = std::get_if<ChatText>(&msg))
    {
        auto textClean = cleanChatText(chat->text);
        if (textClean.empty())
            return;
        const auto room = store.room(roomId);
        // relayChat fills in the line's id and time. A studio line has no colour slot.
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
    const auto info = counters.take(*frame);
    if (!info)
        return;
    // Until a hello arrives the studio is taken to send FLAC, the same assumption announceCounts
    // makes.
    const auto studioTrack = live->hello ? live->hello->track : FrameTrack::Flac;
    for (auto& [p, l] : live->listeners)
        if (effectiveTrack(l.choice, studioTrack) == info->track)
            l.peer->send(frame, true);
    if (info->track == FrameTrack::Flac)
        transcode(*live, frame);
}

void RoomHub::ingestClosed(Peer* peer)
{
    bool studio = false;
    auto* live = liveOf(peer, &studio);
    if (!live || !studio)
        return;
    const auto roomId = peerRoom[peer]; // a copy: detaching erases the entry
    detachStudio(*live, roomId);
}

void RoomHub::detachStudio(Live& live, const std::string& roomId)
{
    // The email and the peer pointer are the keys of the two maps, so both entries go before the
    // pointer is reset. The hello stays, and a listener who joins while the studio is away still
    // receives it. dropIfEmpty comes last because it may destroy live.
    studioRoom.erase(live.studioEmail);
    peerRoom.erase(live.studio.get());
    live.studio.reset();
    live.sentCounts.reset();
    live.transcoder.reset();
    dropIfEmpty(roomId);
}

void RoomHub::listenerOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                             const std::string& address)
{
    const auto room = store.room(roomId);
    if (!room)
    {
        peer->close(qvbrelo::closing::noSuchRoom);
        return;
    }
    if (room->endedMs != 0)
    {
        // The peer is not entered in rooms or peerRoom, so later texts from it find no room and
        // are ignored.
        endedRoomOpened(*peer, recentChat(roomId), counters.textsRefused);
        return;
    }
    auto& live = rooms[roomId];
    // The listener's own buckets start afresh with each connection, while the gate's address and
    // room buckets carry on across reconnects.
    live.listeners[peer.get()] = Listener{peer, address, TrackChoice::Follow, ListenerBuckets(bounds)};
    peerRoom[peer.get()] = roomId;
    // The hello first (it describes the frames), then what the page shows, then the chat so far.
    if (live.hello)
        sendTo(*peer, checkedText(helloJson(*live.hello)));
    if (const auto text = roomText(roomId))
        sendTo(*peer, text);
    tellTracks(live, *peer);
    announceCounts(live, false);
    sendTo(*peer, checkedText(historyJson(recentChat(roomId), true)));
}

std::shared_ptr<const std::string> RoomHub::roomText(const std::string& roomId)
{
    const auto room = store.room(roomId);
    if (!room)
        return nullptr;
    // The page gets the room's age, not its creation time: created at 1000 and asked at 61000
    // gives 60000 ms.
    return checkedText(roomJson(room->name, clock.nowMs() - room->createdMs));
}

void RoomHub::renamed(const std::string& roomId)
{
    // Uses find, as the index operator would create an entry for a room nobody is in. The store
    // must already hold the new name, since roomText reads it from there.
    const auto it = rooms.find(roomId);
    if (it == rooms.end() || it->second.listeners.empty())
        return;
    const auto text = roomText(roomId);
    if (!text)
        return;
    for (auto& [p, l] : it->second.listeners)
        sendTo(*l.peer, text);
}

void RoomHub::listenerText(Peer* peer, const std::string& text)
{
    bool studio = false;
    auto* live = liveOf(peer, &studio);
    if (!live || studio)
        return;
    auto& listener = live->listeners[peer];
    ++counters.listenerTexts;
    const auto& roomId = peerRoom[peer];
    const auto admitted = gate.admit(listener.buckets, listener.address, roomId, text, clock.nowMs());
    // The gate keeps running totals, so these are assigned, not added.
    counters.listenerTextsRefused = gate.refusals().texts;
    counters.trackPicksRefused = gate.refusals().picks;
    counters.chatRefused = gate.refusals().chat;
    if (const auto* pick = std::get_if<TrackPick>(&admitted))
    {
        listener.choice = pick->choice;
        announceCounts(*live, false);
    }
    else if (const auto* chat = std::get_if<AdmittedChat>(&admitted))
        relayChat(roomId, *live, ChatLine{0, chat->name, chat->text, false, chatSlot(chat->name), 0});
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
    // Has to precede dropIfEmpty, which may destroy the room that live points to.
    announceCounts(*live, false);
    dropIfEmpty(roomId);
}

void RoomHub::endRoom(const std::string& roomId)
{
    const auto it = rooms.find(roomId);
    if (it == rooms.end())
        return;
    // The state is moved out and the entry erased before anyone is closed, so a closing that comes
    // back into the hub finds no room and changes nothing. The local copy keeps the peers alive
    // through the loop below.
    Live live = std::move(it->second);
    rooms.erase(it);
    const auto ended = checkedText(endedJson());
    if (live.studio)
    {
        sendTo(*live.studio, ended);
        live.studio->close(qvbrelo::closing::ended);
        peerRoom.erase(live.studio.get());
        studioRoom.erase(live.studioEmail);
    }
    for (auto& [p, l] : live.listeners)
    {
        sendTo(*l.peer, ended);
        l.peer->close(qvbrelo::closing::ended);
        peerRoom.erase(p);
    }
}

bool RoomHub::closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason)
{
    const auto it = rooms.find(roomId);
    if (it == rooms.end() || !it->second.studio)
        return false;
    // A copy of the pointer, because ingestClosed resets the room's own and the peer must outlive
    // that call.
    auto studio = it->second.studio;
    studio->close(code, reason);
    ingestClosed(studio.get());
    return true;
}

void RoomHub::keysChanged()
{
    // Collected first: detachStudio can erase a room, which would break the loop over rooms.
    std::vector<std::string> revoked;
    for (const auto& [roomId, live] : rooms)
        if (live.studio && !store.accountOfKey(live.studioKey))
            revoked.push_back(roomId);
    for (const auto& roomId : revoked)
    {
        auto& live = rooms[roomId];
        ++counters.studiosRevoked;
        live.studio->close(qvbrelo::closing::signedOut);
        detachStudio(live, roomId);
    }
}

void RoomHub::announceCounts(Live& live, bool force)
{
    const auto studioTrack = live.hello ? live.hello->track : FrameTrack::Flac;
    ListenerCounts counts;
    for (const auto& [p, l] : live.listeners)
        addListener(counts, l.choice, studioTrack);
    followDemand(live, studioTrack, counts);
    // Only the total is compared. If a new hello moves two of three listeners from flac to opus, n
    // stays 3 and the listeners are told nothing.
    if (live.listenersTold != counts.n)
    {
        live.listenersTold = counts.n;
        // Paced per connection like the studio's, so join and leave churn cannot flood the listeners.
        const auto out = listenersJson(counts.n, counts.flac, counts.opus);
        for (auto& [p, l] : live.listeners)
            l.peer->sendCounts(out);
    }
    if (!live.studio)
        return;
    counts = studioCounts(studioTrack, counts);
    // Skips counts the studio already has; force overrides this for a new connection.
    if (!force && live.sentCounts && *live.sentCounts == counts)
        return;
    live.sentCounts = counts;
    // Paced by the studio's connection: only the latest counts wait, so listeners cannot flood the studio.
    live.studio->sendCounts(listenersJson(counts.n, counts.flac, counts.opus));
}

void RoomHub::relayChat(const std::string& roomId, Live& live, ChatLine line)
{
    line.atMs = clock.nowMs();
    // The store assigns the id, so the line is saved before its JSON is built.
    line.id = store.addChat(roomId, line);
    const auto out = checkedText(chatJson(line));
    if (!out)
        return;
    if (live.studio)
        live.studio->send(out, false);
    // The sender is among the recipients and gets the line back with its id and time.
    for (auto& [p, l] : live.listeners)
        l.peer->send(out, false);
}

// Safe to call for a room that is already gone. A dropped entry takes its hello and transcoder
// with it, so references into it must not be used afterwards.
void RoomHub::dropIfEmpty(const std::string& roomId)
{
    const auto it = rooms.find(roomId);
    if (it != rooms.end() && !it->second.studio && it->second.listeners.empty())
        rooms.erase(it);
}
} // namespace breloportal
