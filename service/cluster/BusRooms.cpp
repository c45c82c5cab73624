/*
 * Fronts the rooms of one process and passes socket events to an ingest relay, an edge relay or
 * both, as its roles say. What must reach other processes (renames, ends, closes, key changes) is
 * published on the bus without waiting for an answer. A repeating timer drives the relays, and
 * with the api role claims heard on the bus keep a table of live studios. The relays' figures and
 * the bus's are merged on request, with care not to count a room or frame twice when both relays
 * run here.
 */
#include "service/cluster/BusRooms.h"

#include "service/cluster/RoomWire.h"
#include "service/core/Crypto.h"
#include "service/core/Text.h"

#include <set>

namespace breloportal
{
BusRooms::BusRooms(boost::asio::io_context& ioc, Bus& b, Store& s, Clock& c, const ServiceLimits& l,
                   const RoleSet& roles, Log* log)
    : store(s), clock(c), bus(b), bounds(l), timer(ioc)
{
    // A fresh random id for this run, 16 hex digits, shared by both relays. The edge uses it to
    // tell its own tallies from those of other edges.
    const auto self = hex(randomBytes(8));
    if (roles.ingest)
        ingest = std::make_unique<IngestRelay>(bus, store, clock, self);
    if (roles.edge)
        edge = std::make_unique<EdgeRelay>(bus, store, clock, bounds, self, log);
    // Claims name accounts: only the api (which ends idle rooms) hears them here; an edge has no right to.
    if (roles.api)
    {
        // One handler serves both subjects; the flag says whether the studio is held or let go.
        subs.push_back(bus.subscribe(wire::claim, [this](const std::string&, const auto& data)
                                     { onClaim(*data, false); }));
        subs.push_back(bus.subscribe(wire::release,
                                     [this](const std::string&, const auto& data) { onClaim(*data, true); }));
    }
    schedule();
}

void BusRooms::countStoreFailures(DatabaseFailures* failures)
{
    if (ingest)
        ingest->countStoreFailures(failures);
    if (edge)
        edge->countStoreFailures(failures);
}

// The timer and the bus handlers hold a bare this, so both are stopped here.
BusRooms::~BusRooms()
{
    timer.cancel();
    for (const auto id : subs)
        bus.unsubscribe(id);
}

// The next wait is set after the relays have ticked, so ticks never overlap and a slow one delays
// the next instead of piling up.
void BusRooms::schedule()
{
    timer.expires_after(std::chrono::milliseconds(tickMs));
    timer.async_wait(
        [this](boost::system::error_code ec)
        {
            // A cancelled wait still calls this handler, with an error. It must return before
            // using a member, since the destructor cancels the timer.
            if (ec)
                return;
            if (ingest)
                ingest->tick();
            if (edge)
                edge->tick();
            schedule();
        });
}

void BusRooms::onClaim(const std::string& text, bool released)
{
    const auto claim = wire::parseClaim(text);
    // Text that does not parse is dropped and leaves the table as it was.
    if (!claim)
        return;
    if (released)
        studiosSeen.erase(claim->roomId);
    else
        studiosSeen[claim->roomId] = clock.nowMs();
}

int BusRooms::ingestRefusal(const std::string& roomId, const std::string& keyHash) const
{
    // Without the ingest role no room can take a studio here, so the answer is 404. listenRefusal
    // does the same for the edge role.
    return ingest ? ingest->refusal(roomId, keyHash) : 404;
}

int BusRooms::listenRefusal(const std::string& roomId) const
{
    return edge ? edge->refusal(roomId) : 404;
}

void BusRooms::ingestOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                            const std::string& keyHash)
{
    if (ingest)
        ingest->opened(peer, roomId, keyHash);
}

void BusRooms::ingestText(Peer* peer, const std::string& text)
{
    if (ingest)
        ingest->text(peer, text);
}

void BusRooms::ingestBinary(Peer* peer, const std::shared_ptr<const std::string>& frame)
{
    if (ingest)
        ingest->binary(peer, frame);
}

void BusRooms::ingestClosed(Peer* peer)
{
    if (ingest)
        ingest->closed(peer);
}

void BusRooms::listenerOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                              const std::string& address)
{
    if (edge)
        edge->opened(peer, roomId, address);
}

void BusRooms::listenerText(Peer* peer, const std::string& text)
{
    if (edge)
        edge->text(peer, text);
}

void BusRooms::listenerClosed(Peer* peer)
{
    if (edge)
        edge->closed(peer);
}

void BusRooms::renamed(const std::string& roomId)
{
    // The message carries no name: edges read it from the store when they hear this, so the new
    // name must be stored before the call.
    bus.publish(wire::room(roomId, "renamed"), "");
}

void BusRooms::endRoom(const std::string& roomId)
{
    bus.publish(wire::room(roomId, "ended"), "");
}

// Tries a studio held here first, then asks the other processes if a recent claim shows one. True
// can therefore mean that the request was published, not that a socket has closed.
bool BusRooms::closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason)
{
    if (ingest && ingest->closeStudio(roomId, code, reason))
        return true;
    if (!hasStudio(roomId))
        return false;
    bus.publish(wire::closeStudio, wire::closeText({roomId, code, reason}));
    return true;
}

void BusRooms::keysChanged()
{
    bus.publish(wire::keys, "");
}

bool BusRooms::hasStudio(const std::string& roomId) const
{
    if (ingest && ingest->hasStudio(roomId))
        return true;
    // The table is filled only with the api role; without it, only a studio held by this process
    // is found.
    const auto it = studiosSeen.find(roomId);
    // A claim is renewed every few seconds; one not heard for three rounds is of a process that died.
    return it != studiosSeen.end() && clock.nowMs() - it->second <= 3 * IngestRelay::claimRenewMs;
}

std::map<std::string, ListenerCounts> BusRooms::roomListeners() const
{
    return edge ? edge->roomCounts() : std::map<std::string, ListenerCounts>{};
}

void BusRooms::fillFigures(PortalFigures& f) const
{
    std::set<std::string> rooms;
    if (ingest)
    {
        const auto ids = ingest->roomIds();
        rooms.insert(ids.begin(), ids.end());
        const auto& s = ingest->stats();
        f.studiosConnected = ingest->studioCount();
        f.framesRelayed += s.framesIn - s.framesRefused;
        f.bytesRelayed += s.bytesRelayed;
        f.framesMalformed = s.framesRefused;
    }
    f.roomsLive = rooms.size();
    if (edge)
    {
        // A room held by both relays counts once. With A and B at the ingest and B and C at the
        // edge: 2 + 2 - 1 = 3.
        f.roomsLive += edge->roomCount();
        for (const auto& id : rooms)
            f.roomsLive -= edge->hasRoom(id) ? 1 : 0;
        const auto own = edge->ownCounts();
        f.listenersFlac = static_cast<std::uint64_t>(own.flac);
        f.listenersOpus = static_cast<std::uint64_t>(own.opus);
        // An ingest's frames go out once to the bus; an edge's come in once from it.
        if (!ingest)
        {
            // Frames held back for want of a hello or a valid form reached no listener, so they
            // are taken off.
            f.framesRelayed = edge->stats().framesIn - edge->stats().framesHeld;
            f.bytesRelayed = edge->stats().bytesRelayed;
        }
    }
    f.slowListenersDropped = slowListeners;
    f.ingestsOverRate = ingestsOverRate;
    f.listenerConnectionsRefused = refusedConnections;
    const auto b = bus.stats();
    // The values are matched to the fields by position, so their order must follow the declaration
    // of BusFigures.
    f.bus = PortalFigures::BusFigures{
        b.published, b.publishFailed,      b.received,        b.reconnects,
        b.connected, b.publishedWhileDown, b.refusedSubjects, edge ? edge->stats().framesMissed : 0};
}

void BusRooms::closeAll(std::uint16_t code, const std::string& reason)
{
    if (ingest)
        ingest->closeAll(code, reason);
    if (edge)
        edge->closeAll(code, reason);
}

std::size_t BusRooms::peerCount() const
{
    return (ingest ? ingest->studioCount() : 0) + (edge ? edge->listenerCount() : 0);
}
} // namespace breloportal
