/*
 * Carries a studio's hellos, frames and chat from its socket to the bus, and brings listener
 * reports, chat lines and the end of the room back to it. Studios are held by peer; the room and
 * account maps only point to a peer in that table, so opened fills all three and detach empties
 * them together. A claim published on the bus settles which ingest keeps an account's studio, and
 * tick repeats it. Listener reports also steer the work: they decide whether a studio's Flac
 * frames are transcoded to Opus.
 */
#include "service/cluster/IngestRelay.h"

#include "service/cluster/ChatPublish.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"
#include "service/rooms/FrameCheck.h"
#include "service/rooms/IngestAccess.h"
#include "service/rooms/RoomOpening.h"
#include "service/rooms/TakeOver.h"
#include "service/rooms/TrackOffer.h"

namespace breloportal
{
// These subscriptions last as long as the relay, while those for a single room are made in opened
// and kept in the studio. The handlers capture this, so the relay must stay at its address until
// the destructor has ended them.
IngestRelay::IngestRelay(Bus& b, Store& s, Clock& c, std::string processId)
    : bus(b), store(s), clock(c), self(std::move(processId))
{
    subs.push_back(
        bus.subscribe(wire::claim, [this](const std::string&, const auto& data) { onClaim(*data); }));
    subs.push_back(bus.subscribe(wire::askAll, [this](const std::string& subject, const auto&)
                                 { onAsk(wire::lastToken(subject)); }));
    subs.push_back(bus.subscribe(wire::keys, [this](const std::string&, const auto&) { keysChanged(); }));
    subs.push_back(bus.subscribe(wire::closeStudio,
                                 [this](const std::string&, const auto& data)
                                 {
                                     // An order that does not parse is dropped. One for a room
                                     // held elsewhere does nothing here, as closeStudio finds no
                                     // such room.
                                     if (const auto order = wire::parseClose(*data))
                                         closeStudio(order->roomId, order->code, order->reason);
                                 }));
}

IngestRelay::~IngestRelay()
{
    // The handlers of each studio capture this too, so they have to go along with the relay's own.
    for (auto& [peer, studio] : studios)
        for (const auto id : studio.subs)
            bus.unsubscribe(id);
    for (const auto id : subs)
        bus.unsubscribe(id);
}

int IngestRelay::refusal(const std::string& roomId, const std::string& keyHash) const
{
    return breloportal::ingestRefusal(store, roomId, keyHash);
}

IngestRelay::Studio* IngestRelay::studioOf(Peer* peer)
{
    const auto it = studios.find(peer);
    return it == studios.end() ? nullptr : &it->second;
}

void IngestRelay::opened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                         const std::string& keyHash)
{
    // Without an account nothing is registered, so later texts, frames and the close of this peer
    // find no studio and do nothing.
    const auto email = ingestAccount(store, *peer, keyHash);
    if (!email)
        return;
    // Ordered by the store, which all ingests share; a store that is away leaves this process's own
    // clock (a take-over then may go by skewed clocks).
    std::int64_t orderedAt = 0;
    try
    {
        orderedAt = store.nextOrder();
    }
    catch (const DatabaseError& e)
    {
        storeFailed("a take-over's order", e);
        orderedAt = clock.nowMs();
    }
    // Built before the maps change, because both take-overs compare the older key with it. If one
    // old studio matches by account and by room, the first take-over detaches it from both maps,
    // the second lookup finds nothing, and takenOver grows by one, not two.
    wire::Claim claim{self, *email, keyHash, roomId, orderedAt};
    // One live ingest per account; a studio of the account at another ingest hears this claim.
    if (const auto old = byEmail.find(*email); old != byEmail.end())
        takeOver(studios.at(old->second), claim);
    // A second studio of another account cannot reach the same room (refused 403), but one that
    // reconnects before its old socket is gone can: the old one goes.
    if (const auto old = byRoom.find(roomId); old != byRoom.end())
        takeOver(studios.at(old->second), claim);

    // Registered only after the take-overs: written earlier, these entries would replace the ones
    // by which the older studio is found.
    auto& studio = studios[peer.get()];
    studio.peer = peer;
    studio.claim = claim;
    studio.renewedMs = clock.nowMs();
    byRoom[roomId] = peer.get();
    byEmail[*email] = peer.get();
    // Subscribed before the edges are asked to report below, so their answers are not missed. The
    // handler captures the room id rather than the studio, and looks the studio up on each
    // message, since detach may have erased it.
    studio.subs.push_back(bus.subscribe(wire::tally(roomId),
                                        [this, roomId](const std::string&, const auto& data)
                                        { onTally(roomId, *data); }));
    // Not every subject of the room: the frames would come back to this process for nothing.
    for (const char* what : {"chat", "ended"})
        studio.subs.push_back(bus.subscribe(wire::room(roomId, what),
                                            [this, roomId, what](const std::string&, const auto& data)
                                            { onRoom(roomId, what, data); }));
    // A store failure here does not stop the opening: the studio is announced with studio.live as
    // it was first made.
    try
    {
        if (const auto room = store.room(roomId))
            studio.live = wire::LiveRoom{room->createdMs, room->name};
    }
    catch (const DatabaseError& e)
    {
        storeFailed("a studio's room", e);
    }
    bus.publish(wire::claim, wire::claimText(claim));
    bus.publish(wire::live(roomId), wire::liveText(studio.live));
    // The edges report at once, so the studio learns its audience without waiting for their next report.
    bus.publish(wire::room(roomId, "report"), "");
    sendCounts(studio, true);
    sendText(*peer, historyJson(openingChat(store, roomId, clock.nowMs()), true), counters.textsRefused);
}

// The peer is copied out first because detach erases the studio, after which the older reference
// is dangling. For the same reason the newer claim must not be a reference into that studio.
void IngestRelay::takeOver(Studio& older, const wire::Claim& newer)
{
    ++counters.takenOver;
    const auto peer = older.peer;
    peer->close(takeOverClose(older.claim.keyHash, newer.keyHash));
    detach(peer.get());
}

void IngestRelay::onClaim(const std::string& text)
{
    const auto claim = wire::parseClaim(text);
    // Claims of this process are skipped: opened has already settled those, and its own renewals
    // would otherwise come back as rivals.
    if (!claim || claim->ingest == self)
        return;
    const auto it = byEmail.find(claim->email);
    if (it == byEmail.end())
        return;
    auto& studio = studios.at(it->second);
    // Only the newest claim wins, so two studios attaching at once at two ingests leave exactly one.
    if (claim->newerThan(studio.claim))
        takeOver(studio, *claim);
}

// Answers with the stored hello on a subject of its own, "again", and stays silent until the
// studio has sent one.
void IngestRelay::onAsk(const std::string& roomId)
{
    const auto it = byRoom.find(roomId);
    if (it == byRoom.end())
        return;
    const auto& studio = studios.at(it->second);
    if (studio.hello)
        bus.publish(wire::room(roomId, "again"), helloJson(*studio.hello));
}

void IngestRelay::onTally(const std::string& roomId, const std::string& text)
{
    const auto report = wire::parseTally(text);
    const auto it = byRoom.find(roomId);
    if (!report || it == byRoom.end())
        return;
    auto& studio = studios.at(it->second);
    // Stamped with this process's clock, the same one the total is later taken by, so an edge's
    // clock does not matter.
    studio.tally.report(report->edge, report->counts, clock.nowMs());
    sendCounts(studio, false);
}

void IngestRelay::onRoom(const std::string& roomId, const std::string& what,
                         const std::shared_ptr<const std::string>& data)
{
    const auto it = byRoom.find(roomId);
    if (it == byRoom.end())
        return;
    // A shared copy, since detach below erases the studio that holds the peer. The ended message
    // has to be sent before the close.
    const auto peer = studios.at(it->second).peer;
    if (what == "chat")
        peer->send(data, false);
    else if (what == "ended")
    {
        peer->send(std::make_shared<const std::string>(endedJson()), false);
        peer->close(qvbrelo::closing::ended);
        detach(peer.get());
    }
}

void IngestRelay::sendCounts(Studio& studio, bool force)
{
    // Until the hello arrives the studio is counted as sending Flac.
    const auto studioTrack = studio.hello ? studio.hello->track : FrameTrack::Flac;
    const auto heard = studio.tally.total(clock.nowMs());
    // Runs before the check for unchanged counts, so the transcoder follows demand even when there
    // is nothing new to tell the studio. The force flag affects only the sending.
    followDemand(studio, studioTrack, heard);
    const auto counts = studioCounts(studioTrack, heard);
    if (!force && studio.sentCounts && *studio.sentCounts == counts)
        return;
    studio.sentCounts = counts;
    // Paced by the studio's connection: only the latest counts wait.
    studio.peer->sendCounts(listenersJson(counts.n, counts.flac, counts.opus));
}

void IngestRelay::text(Peer* peer, const std::string& text)
{
    auto* studio = studioOf(peer);
    if (!studio)
        return;
    const auto& roomId = studio->claim.roomId;
    const auto msg = parseInbound(text);
    if (const auto* hello = std::get_if<Hello>(&msg))
    {
        // The rebuilt JSON is checked before anything is stored, so a refused hello leaves the
        // earlier one, and its track, in force.
        auto out = helloJson(*hello);
        if (!isUtf8(out))
        {
            ++counters.textsRefused;
            return;
        }
        studio->hello = *hello;
        bus.publish(wire::room(roomId, "hello"), out);
        // The new hello may name another track, which changes both the counts and whether Opus is
        // needed.
        sendCounts(*studio, false);
    }
    else if (const auto* chat = std::get_if<ChatText>(&msg))
    {
        auto body = cleanChatText(chat->text);
        // A line with nothing left after cleaning is dropped without being counted as refused.
        if (body.empty())
            return;
        ChatLine line{0, "Studio", std::move(body), true, std::nullopt, clock.nowMs()};
        // Under the room's name; a store that cannot say it still relays the line as "Studio".
        try
        {
            if (const auto room = store.room(roomId))
                line.name = room->name;
        }
        catch (const DatabaseError& e)
        {
            storeFailed("the name of a studio's chat line", e);
        }
        if (!storeAndPublishChat(store, bus, roomId, std::move(line)))
            ++counters.textsRefused;
    }
}

void IngestRelay::binary(Peer* peer, const std::shared_ptr<const std::string>& frame)
{
    auto* studio = studioOf(peer);
    if (!studio)
        return;
    // Refused here, so that nothing malformed ever reaches the bus or an edge.
    const auto info = counters.take(*frame);
    if (!info)
        return;
    const auto subject = wire::room(studio->claim.roomId, "frame");
    // The studio's own frame goes out first and unchanged; Opus made from it follows on the same
    // subject. One Flac frame can yield none or several: if three come out, four frames are
    // published and framesTranscoded grows by three.
    bus.publish(subject, *frame);
    if (!studio->transcoder || info->track != FrameTrack::Flac)
        return;
    std::vector<std::string> made;
    studio->transcoder->push(*frame, made);
    for (const auto& opus : made)
    {
        ++counters.framesTranscoded;
        bus.publish(subject, opus);
    }
}

bool IngestRelay::transcoding(const std::string& roomId) const
{
    const auto it = byRoom.find(roomId);
    return it != byRoom.end() && studios.at(it->second).transcoder != nullptr;
}

// Starts the transcoder when the listeners need it and drops it when they no longer do, so renewed
// demand begins with a fresh one and counts as another start.
void IngestRelay::followDemand(Studio& studio, FrameTrack studioTrack, const ListenerCounts& counts)
{
    const bool wanted = !studio.transcodeFailed && wantsTranscode(studioTrack, counts);
    if (wanted && !studio.transcoder)
    {
        studio.transcoder = std::make_unique<OpusTranscoder>();
        if (studio.transcoder->ready())
            ++counters.transcodesStarted;
        else
        {
            studio.transcoder.reset();
            // Remembered so that a transcoder that cannot start is not built again on every tick
            // and report.
            studio.transcodeFailed = true;
        }
    }
    else if (!wanted)
        studio.transcoder.reset();
}

void IngestRelay::closed(Peer* peer)
{
    detach(peer);
}

// Safe to call twice for one peer: the second call finds no studio, which matters because a peer
// closed here may still be reported through closed. The studio reference is valid only until the
// erase at the end, so the release must be published before it.
void IngestRelay::detach(Peer* peer)
{
    const auto it = studios.find(peer);
    if (it == studios.end())
        return;
    auto& studio = it->second;
    for (const auto id : studio.subs)
        bus.unsubscribe(id);
    bus.publish(wire::release, wire::claimText(studio.claim));
    // Erased only while it still points to this peer, so a late detach cannot remove the entry of
    // a newer studio.
    if (const auto r = byRoom.find(studio.claim.roomId); r != byRoom.end() && r->second == peer)
        byRoom.erase(r);
    if (const auto e = byEmail.find(studio.claim.email); e != byEmail.end() && e->second == peer)
        byEmail.erase(e);
    studios.erase(it);
}

bool IngestRelay::closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason)
{
    const auto it = byRoom.find(roomId);
    if (it == byRoom.end())
        return false;
    const auto peer = studios.at(it->second).peer;
    peer->close(code, reason);
    detach(peer.get());
    return true;
}

void IngestRelay::keysChanged()
{
    // Collected first, because detach erases from the map being walked; the shared pointers keep
    // the peers alive meanwhile.
    std::vector<std::shared_ptr<Peer>> revoked;
    for (const auto& [p, studio] : studios)
        if (!store.accountOfKey(studio.claim.keyHash))
            revoked.push_back(studio.peer);
    for (const auto& peer : revoked)
    {
        ++counters.studiosRevoked;
        peer->close(qvbrelo::closing::signedOut);
        detach(peer.get());
    }
}

void IngestRelay::tick()
{
    const auto now = clock.nowMs();
    for (auto& [p, studio] : studios)
    {
        // The total is taken for the current time, so it is worked out again even when no new
        // report came.
        sendCounts(studio, false);
        // The second test covers a clock set back: with renewedMs at 50000 and now at 20000 the
        // difference is negative, and renewal would otherwise wait until the clock caught up. The
        // claim is repeated with its first order, so renewing never makes an older studio look
        // newer.
        if (now - studio.renewedMs >= claimRenewMs || now < studio.renewedMs)
        {
            studio.renewedMs = now;
            bus.publish(wire::claim, wire::claimText(studio.claim));
            bus.publish(wire::live(studio.claim.roomId), wire::liveText(studio.live));
        }
    }
}

std::vector<std::string> IngestRelay::roomIds() const
{
    std::vector<std::string> out;
    for (const auto& [id, peer] : byRoom)
        out.push_back(id);
    return out;
}

void IngestRelay::closeAll(std::uint16_t code, const std::string& reason)
{
    // Copied first, so the walk does not depend on the map if a close leads back into closed.
    // Nothing is detached here: each studio stays registered until closed is called for its peer.
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& [p, studio] : studios)
        peers.push_back(studio.peer);
    for (const auto& peer : peers)
        peer->close(code, reason);
}
} // namespace breloportal
