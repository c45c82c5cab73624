/*
 * Serves the listeners of one process: the rooms they are in are subscribed to on the bus, and
 * what arrives is relayed to their sockets. A room's state exists from its first listener to its
 * last, or until the room ends. Edges tell each other their listener counts, and each adds its own
 * to what it heard. The table of known rooms outlives the rooms held here, so that listeners can
 * be let in while the store is down. tick() must run regularly: it sends reports that were held
 * back and, after a bus reconnect, compares the rooms with the store.
 */
#include "service/cluster/EdgeRelay.h"

#include "service/cluster/ChatPublish.h"
#include "service/cluster/IngestRelay.h"
#include "service/cluster/RoomWire.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"
#include "service/rooms/FrameCheck.h"
#include "service/rooms/RoomOpening.h"

#include <algorithm>
#include <boost/json.hpp>

namespace breloportal
{
EdgeRelay::EdgeRelay(Bus& b, Store& s, Clock& c, const ServiceLimits& l, std::string processId, Log* lg)
    : bus(b), store(s), clock(c), bounds(l), self(std::move(processId)), gate(l), log(lg),
      reconnectsSeen(b.stats().reconnects)
{
    liveSub = bus.subscribe(wire::liveAll,
                            [this](const std::string& subject, const auto& data)
                            {
                                const auto room = wire::parseLive(*data);
                                if (!room)
                                    return;
                                auto& k = known[wire::lastToken(subject)];
                                // A room marked as ended stays so; a late live message must not
                                // make it look live again.
                                if (k.record.endedMs != 0)
                                    return;
                                k.record.id = wire::lastToken(subject);
                                k.record.name = room->name;
                                k.record.createdMs = room->createdMs;
                                k.liveMs = clock.nowMs();
                            });
}

int EdgeRelay::refusal(const std::string& roomId) const
{
    try
    {
        // An ended room is not refused: opened() lets its listener in, shows the history and tells
        // the end.
        return store.room(roomId) ? 0 : 404;
    }
    catch (const DatabaseError& e)
    {
        // Rethrown, the failure is counted where the handshake is answered.
        if (!knowsLive(roomId))
            throw;
        storeFailed("a listener's room (admitted as live)", e);
        return 0;
    }
}

// Stands in for the store while it fails. One sign is enough: the room is held here, its live
// message is recent, or it was held here within recordKeepMs. A room known to have ended never
// passes.
bool EdgeRelay::knowsLive(const std::string& roomId) const
{
    const auto k = known.find(roomId);
    if (k == known.end() || k->second.record.endedMs != 0)
        return false;
    // A room held here hears its end over the bus; one held a little while ago is most likely on.
    const auto now = clock.nowMs();
    return rooms.count(roomId) != 0 ||
           (k->second.liveMs >= 0 && now - k->second.liveMs <= 3 * IngestRelay::claimRenewMs) ||
           (k->second.heldMs > 0 && now - k->second.heldMs <= recordKeepMs);
}

EdgeRelay::~EdgeRelay()
{
    // The handlers capture this, so none may stay on the bus after the relay is gone.
    bus.unsubscribe(liveSub);
    for (auto& [id, room] : rooms)
        for (const auto sub : room.subs)
            bus.unsubscribe(sub);
}

void EdgeRelay::send(Peer& peer, std::string text)
{
    sendText(peer, std::move(text), counters.textsRefused);
}

// Brings a listener into a room: look it up, set up the room if this is its first listener here,
// then send the opening messages in a fixed order. Unknown and ended rooms are answered before any
// room state is made.
void EdgeRelay::opened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                       const std::string& address)
{
    std::optional<RoomRecord> record;
    std::vector<ChatLine> history;
    try
    {
        record = store.room(roomId);
        if (record)
            history = openingChat(store, roomId, clock.nowMs());
    }
    catch (const DatabaseError& e)
    {
        // The store is away: a room known to be live takes the listener; the check follows later.
        if (!knowsLive(roomId))
            throw;
        storeFailed("a listener's opening (admitted as live)", e);
        // at() cannot throw here, since knowsLive() has just found the entry. The history stays
        // empty; reconcile() sends the stored lines once the store answers.
        record = known.at(roomId).record;
        reconcilePending = true;
    }
    if (!record)
    {
        peer->close(qvbrelo::closing::noSuchRoom);
        return;
    }
    if (record->endedMs != 0)
    {
        endedRoomOpened(*peer, history, counters.textsRefused);
        return;
    }
    // Must be asked before the next line, because operator[] creates the room.
    const bool first = rooms.find(roomId) == rooms.end();
    auto& room = rooms[roomId];
    {
        auto& k = known[roomId];
        k.record = *record;
        k.heldMs = clock.nowMs();
    }
    for (const auto& line : history)
        room.chatFloor = std::max(room.chatFloor, line.id);
    if (first)
    {
        // Both subscriptions come before the ask, or its answer could pass unheard. The handlers
        // keep the room's id and look it up each time, as the room may be gone when a message
        // arrives.
        room.subs.push_back(bus.subscribe(wire::roomAll(roomId),
                                          [this, roomId](const std::string& subject, const auto& data)
                                          { onRoom(roomId, wire::lastToken(subject), data); }));
        room.subs.push_back(bus.subscribe(wire::tally(roomId),
                                          [this, roomId](const std::string&, const auto& data)
                                          { onTally(roomId, *data); }));
        // Joining mid-stream: the ingest with the studio sends the hello again; frames wait for it.
        bus.publish(wire::ask(roomId), "");
    }
    // The map is keyed by the bare pointer, while the shared pointer inside keeps the peer alive.
    // peerRoom leads back from peer to room, so the two must be changed together.
    room.listeners[peer.get()] = Listener{peer, address, TrackChoice::Follow, ListenerBuckets(bounds)};
    peerRoom[peer.get()] = roomId;
    // The hello first (it describes the frames), then what the page shows, then the chat so far.
    if (room.hello)
        send(*peer, helloJson(*room.hello));
    send(*peer, roomJson(record->name, clock.nowMs() - record->createdMs));
    report(roomId, room, false);
    announce(room);
    room.offerTold = offerOf(room);
    send(*peer, tracksJson(*room.offerTold));
    send(*peer, historyJson(history, true));
}

TrackOffer EdgeRelay::offerOf(const Room& room) const
{
    // Until a hello has come, the studio is taken to send FLAC; countsOf() assumes the same.
    return trackOffer(room.hello ? room.hello->track : FrameTrack::Flac, true);
}

void EdgeRelay::announceTracks(Room& room)
{
    const auto offer = offerOf(room);
    if (room.offerTold == offer)
        return;
    room.offerTold = offer;
    for (auto& [p, l] : room.listeners)
        send(*l.peer, tracksJson(offer));
}

// A listener who follows the studio counts under the studio's present track, so a new hello can
// shift the counts without anyone joining or leaving.
ListenerCounts EdgeRelay::countsOf(const Room& room) const
{
    const auto studioTrack = room.hello ? room.hello->track : FrameTrack::Flac;
    ListenerCounts counts;
    for (const auto& [p, l] : room.listeners)
        addListener(counts, l.choice, studioTrack);
    return counts;
}

ListenerCounts EdgeRelay::ownCounts() const
{
    ListenerCounts all;
    for (const auto& [id, room] : rooms)
    {
        const auto c = countsOf(room);
        all.n += c.n;
        all.flac += c.flac;
        all.opus += c.opus;
    }
    return all;
}

std::map<std::string, ListenerCounts> EdgeRelay::roomCounts() const
{
    std::map<std::string, ListenerCounts> out;
    for (const auto& [id, room] : rooms)
        if (const auto c = countsOf(room); c.n > 0)
            out[id] = c;
    return out;
}

// Publishes this edge's counts for a room, but not at every call. A change goes out once
// reportGapMs has passed since the last report, unchanged counts after reportEveryMs, and force
// skips both waits. A change held back is not lost: reported keeps the old counts, so a later tick
// still sees the difference.
void EdgeRelay::report(const std::string& roomId, Room& room, bool force)
{
    const auto now = clock.nowMs();
    const auto counts = countsOf(room);
    const bool changed = !room.reported || *room.reported != counts;
    // If the clock has stepped back, now lies before the last report. Without the second test the
    // room would stay silent until the clock caught up.
    const bool due = now - room.reportedMs >= reportEveryMs || now < room.reportedMs;
    const bool allowed = now - room.reportedMs >= reportGapMs || now < room.reportedMs;
    if (!force && !due && !(changed && allowed))
        return;
    room.reported = counts;
    room.reportedMs = now;
    bus.publish(wire::tally(roomId), wire::tallyText({self, counts}));
}

void EdgeRelay::announce(Room& room)
{
    auto total = room.others.total(clock.nowMs());
    // The others' sum leaves this edge out, so its own counts are added fresh: 3 elsewhere and 2
    // here make 5.
    const auto own = countsOf(room);
    total.n += own.n;
    total.flac += own.flac;
    total.opus += own.opus;
    if (room.listenersTold == total.n)
        return;
    room.listenersTold = total.n;
    // Paced per connection, so join and leave churn cannot flood the listeners.
    const auto out = listenersJson(total.n, total.flac, total.opus);
    for (auto& [p, l] : room.listeners)
        l.peer->sendCounts(out);
}

void EdgeRelay::onTally(const std::string& roomId, const std::string& text)
{
    const auto it = rooms.find(roomId);
    const auto tally = wire::parseTally(text);
    // This edge hears its own tallies too. Taken in, they would count its listeners twice in
    // announce().
    if (it == rooms.end() || !tally || tally->edge == self)
        return;
    it->second.others.report(tally->edge, tally->counts, clock.nowMs());
    announce(it->second);
}

void EdgeRelay::onHello(Room& room, const std::string& roomId, const std::shared_ptr<const std::string>& data)
{
    const auto hello = parseInbound(*data);
    const auto* h = std::get_if<Hello>(&hello);
    if (!h)
        return;
    // Set before the calls below, which read the studio's track from it.
    room.hello = *h;
    // The tracks first: the hello stays the last word before the frames it describes.
    announceTracks(room);
    for (auto& [p, l] : room.listeners)
        l.peer->send(data, false);
    // Listeners who follow the studio may have changed track.
    report(roomId, room, false);
}

// Handles what the bus says about a room, by the last part of the subject. A message can still
// arrive after the last listener left; it finds no room and is dropped.
void EdgeRelay::onRoom(const std::string& roomId, const std::string& what,
                       const std::shared_ptr<const std::string>& data)
{
    const auto it = rooms.find(roomId);
    if (it == rooms.end())
        return;
    auto& room = it->second;
    if (what == "frame")
    {
        ++counters.framesIn;
        counters.bytesRelayed += data->size();
        const auto info = checkFrame(*data);
        // Noted even when the frame is not passed on, so that the sequence stays current and no
        // false gap shows once the hello is here.
        if (info)
            noteFrame(roomId, room, *info);
        if (!room.hello || !info)
        {
            // Such a frame is dropped, not queued: without the hello a listener could not make
            // sense of it.
            ++counters.framesHeld;
            return;
        }
        // The studio's frames can come in two tracks; a listener gets those of the one picked or
        // followed.
        for (auto& [p, l] : room.listeners)
            if (effectiveTrack(l.choice, room.hello->track) == info->track)
                l.peer->send(data, true);
    }
    else if (what == "hello" || (what == "again" && !room.hello))
        onHello(room, roomId, data);
    else if (what == "chat")
    {
        // Recorded so that reconcile() does not send this line a second time from the store.
        noteChat(room, *data);
        for (auto& [p, l] : room.listeners)
            l.peer->send(data, false);
    }
    else if (what == "renamed")
    {
        if (const auto record = store.room(roomId))
            for (auto& [p, l] : room.listeners)
                send(*l.peer, roomJson(record->name, clock.nowMs() - record->createdMs));
    }
    else if (what == "report")
        report(roomId, room, true);
    else if (what == "ended")
        endHere(roomId);
}

void EdgeRelay::endHere(const std::string& roomId)
{
    const auto it = rooms.find(roomId);
    if (it == rooms.end())
        return;
    auto& room = it->second;
    // The peers are copied first, so that the loop does not depend on the listener map while
    // sockets are being closed.
    std::vector<std::shared_ptr<Peer>> peers;
    for (auto& [p, l] : room.listeners)
        peers.push_back(l.peer);
    for (const auto& peer : peers)
    {
        send(*peer, endedJson());
        peer->close(qvbrelo::closing::ended);
        // With the entry gone, a later closed() or text() for this peer finds no room and does
        // nothing.
        peerRoom.erase(peer.get());
    }
    // This can run inside one of these very subscriptions, with roomId a string held by its
    // handler. The bus must keep a running handler alive past its unsubscribe, as NatsBus does
    // with its local copy.
    for (const auto sub : room.subs)
        bus.unsubscribe(sub);
    rooms.erase(it);
    // The mark keeps knowsLive() from letting anyone in and makes late live messages harmless.
    if (const auto k = known.find(roomId); k != known.end() && k->second.record.endedMs == 0)
        k->second.record.endedMs = clock.nowMs();
}

// Remembers which chat lines the listeners have had: all ids up to chatFloor, and above it those
// in chatIds. Text without a whole-number id is left out.
void EdgeRelay::noteChat(Room& room, const std::string& json)
{
    boost::system::error_code ec;
    const auto v = boost::json::parse(json, ec);
    const auto* id = !ec && v.is_object() ? v.as_object().if_contains("id") : nullptr;
    if (!id || !id->is_int64() || id->as_int64() <= room.chatFloor)
        return;
    room.chatIds.insert(id->as_int64());
    // Bounded: the oldest ids are forgotten and lines up to them are not sent again.
    while (room.chatIds.size() > chatIdsKept)
    {
        // If three ids were kept, 7 arriving after 4, 5 and 6 would move the floor to 4 and leave
        // 5, 6 and 7.
        room.chatFloor = *room.chatIds.begin();
        room.chatIds.erase(room.chatIds.begin());
    }
}

void EdgeRelay::noteFrame(const std::string& roomId, Room& room, const FrameInfo& info)
{
    room.lastFrameMs = clock.nowMs();
    const auto last = room.lastSequence.find(info.track);
    // Sequences are followed per track. After 10, a 14 means three missed (11, 12, 13). A step
    // back or a repeat counts nothing, and a jump of a million or more is taken as a new
    // numbering, not as loss.
    if (last != room.lastSequence.end() && info.sequence > last->second + 1 &&
        info.sequence - last->second < 1000000)
    {
        const auto missed = info.sequence - last->second - 1;
        counters.framesMissed += missed;
        // Said once per outage and room: the first frame after the bus came back tells the gap.
        if (room.watchGap && log)
            log->warning("bus: room " + roomId + " missed " + std::to_string(missed) +
                         " frames while the bus was away");
    }
    // Any first frame clears the watch, gap or not, so a later loss is counted but not blamed on
    // the outage.
    room.watchGap = false;
    room.lastSequence[info.track] = info.sequence;
}

// Compares the rooms held here with the store after an outage: ended rooms are closed and missed
// chat is sent. False means the store failed and tick() must try again; lines already sent were
// noted, so the next try skips them.
bool EdgeRelay::reconcile()
{
    std::vector<std::string> ended;
    try
    {
        for (auto& [id, room] : rooms)
        {
            const auto record = store.room(id);
            if (!record || record->endedMs != 0)
            {
                // endHere() erases from rooms, which would break this loop, so ended rooms are
                // collected and closed afterwards. A room the store no longer has counts as ended.
                ended.push_back(id);
                continue;
            }
            known[id].record = *record;
            // Chat lines it missed: stored before they went out, so the store has every one.
            std::size_t resent = 0;
            for (const auto& line : openingChat(store, id, clock.nowMs()))
            {
                if (line.id <= room.chatFloor || room.chatIds.count(line.id))
                    continue;
                const auto out = std::make_shared<const std::string>(chatJson(line));
                noteChat(room, *out);
                for (auto& [p, l] : room.listeners)
                    l.peer->send(out, false);
                ++resent;
            }
            if (resent > 0 && log)
                log->warning("bus: room " + id + ": " + std::to_string(resent) +
                             " chat lines missed while the bus was away were sent from the store");
        }
    }
    catch (const DatabaseError& e)
    {
        storeFailed("checking rooms after a bus outage", e);
        return false;
    }
    for (const auto& id : ended)
    {
        if (log)
            log->info("bus: room " + id +
                      " ended while this edge was away from the bus; its listeners are told");
        endHere(id);
    }
    return true;
}

// Takes a listener's text through the gate, which yields a track pick, a chat line or neither; in
// the last case nothing more happens. A DatabaseError from storing chat passes on to the caller,
// after the line has been published.
void EdgeRelay::text(Peer* peer, const std::string& text)
{
    const auto where = peerRoom.find(peer);
    if (where == peerRoom.end())
        return;
    const auto roomId = where->second;
    auto& room = rooms.at(roomId);
    auto& listener = room.listeners.at(peer);
    ++counters.listenerTexts;
    const auto now = clock.nowMs();
    const auto admitted = gate.admit(listener.buckets, listener.address, roomId, text, now);
    // The gate keeps running totals, so these are set, not added to.
    counters.listenerTextsRefused = gate.refusals().texts;
    counters.trackPicksRefused = gate.refusals().picks;
    counters.chatRefused = gate.refusals().chat;
    if (const auto* pick = std::get_if<TrackPick>(&admitted))
    {
        listener.choice = pick->choice;
        report(roomId, room, false);
        announce(room);
    }
    else if (const auto* chat = std::get_if<AdmittedChat>(&admitted))
    {
        if (!storeAndPublishChat(store, bus, roomId,
                                 ChatLine{0, chat->name, chat->text, false, chatSlot(chat->name), now}))
            ++counters.textsRefused;
    }
}

void EdgeRelay::closed(Peer* peer)
{
    const auto where = peerRoom.find(peer);
    if (where == peerRoom.end())
        return;
    // Copied, because the next line erases the entry that holds the string.
    const auto roomId = where->second;
    peerRoom.erase(where);
    auto& room = rooms.at(roomId);
    room.listeners.erase(peer);
    // Without listeners the room is given up, so nothing after this may touch the room reference.
    if (room.listeners.empty())
        return leave(roomId);
    report(roomId, room, false);
    announce(room);
}

void EdgeRelay::leave(const std::string& roomId)
{
    auto& room = rooms.at(roomId);
    // From now on knowsLive() accepts the room for recordKeepMs, even if the store fails and no
    // live message comes.
    if (const auto k = known.find(roomId); k != known.end())
        k->second.heldMs = clock.nowMs();
    // The last report says none are left here, so the sums drop this edge at once.
    bus.publish(wire::tally(roomId), wire::tallyText({self, ListenerCounts{}}));
    for (const auto sub : room.subs)
        bus.unsubscribe(sub);
    rooms.erase(roomId);
}

void EdgeRelay::tick()
{
    const auto now = clock.nowMs();
    if (const auto reconnects = bus.stats().reconnects; reconnects != reconnectsSeen)
    {
        reconnectsSeen = reconnects;
        reconcilePending = true;
        // Dated back by one full wait, so the check below passes at once instead of after
        // reconcileRetryMs.
        reconcileTriedMs = now - reconcileRetryMs;
        for (auto& [id, room] : rooms)
            room.watchGap = true;
    }
    if (reconcilePending && (now - reconcileTriedMs >= reconcileRetryMs || now < reconcileTriedMs))
    {
        reconcileTriedMs = now;
        // Stays pending after a store failure and is tried again once reconcileRetryMs has passed.
        reconcilePending = !reconcile();
    }
    for (auto& [id, room] : rooms)
    {
        // Sends the changes that report() held back earlier, and renews unchanged counts when they
        // are due.
        report(id, room, false);
        announce(room);
    }
    std::erase_if(known,
                  [&](const auto& k)
                  {
                      // heldMs is set on opening and leaving, not while listeners stay, so a
                      // long-held room would look old by time alone; the first test keeps its
                      // entry.
                      return rooms.count(k.first) == 0 && now - k.second.heldMs > recordKeepMs &&
                             now - k.second.liveMs > recordKeepMs;
                  });
}

// Closes the sockets but leaves the rooms as they are; closed() clears them peer by peer.
void EdgeRelay::closeAll(std::uint16_t code, const std::string& reason)
{
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& [id, room] : rooms)
        for (const auto& [p, l] : room.listeners)
            peers.push_back(l.peer);
    for (const auto& peer : peers)
        peer->close(code, reason);
}
} // namespace breloportal
