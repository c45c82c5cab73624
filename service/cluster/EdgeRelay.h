#pragma once
// The edge side of rooms spread over processes: holds the listener sockets of this process, hears
// only the rooms they are in, keeps each room's latest hello so that a listener never gets a frame
// before one, relays frames byte for byte, reports its listener tally and tells listeners the total.
// After the bus comes back it checks each room against the store: rooms that ended meanwhile end here
// too, and chat lines it missed are sent from the store. While the store is away it still admits
// listeners to rooms it knows (from the bus and its own records) to be live.
// Every member is touched only on the I/O thread that runs the bus's handlers.
#include "service/bus/Bus.h"
#include "service/cluster/TallySum.h"
#include "service/core/Clock.h"
#include "service/core/DatabaseFailures.h"
#include "service/core/Limits.h"
#include "service/core/Log.h"
#include "service/core/Metrics.h"
#include "service/core/Pacing.h"
#include "service/rooms/FrameCheck.h"
#include "service/rooms/ListenerTally.h"
#include "service/rooms/Peer.h"
#include "service/rooms/RoomListener.h"
#include "service/rooms/RoomMessages.h"
#include "service/rooms/TrackOffer.h"
#include "service/store/Store.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace breloportal
{
class EdgeRelay
{
public:
    // log: where bus gaps are said (may be null in tests).
    EdgeRelay(Bus& bus, Store& store, Clock& clock, const ServiceLimits& limits, std::string processId,
              Log* log = nullptr);
    ~EdgeRelay();
    EdgeRelay(const EdgeRelay&) = delete;
    EdgeRelay& operator=(const EdgeRelay&) = delete;

    // 0, 404, or DatabaseError when the store is away and the room is not known here to be live.
    int refusal(const std::string& roomId) const;
    // Whether this edge can admit a listener of the room without the store.
    bool knowsLive(const std::string& roomId) const;
    void opened(const std::shared_ptr<Peer>& peer, const std::string& roomId, const std::string& address);
    void text(Peer* peer, const std::string& text);
    void closed(Peer* peer);
    // Called every few hundred milliseconds: reports held back by the rate bound and the regular
    // report that tells the others this edge is alive.
    void tick();

    std::size_t roomCount() const { return rooms.size(); }
    bool hasRoom(const std::string& roomId) const { return rooms.count(roomId) != 0; }
    std::size_t listenerCount() const { return peerRoom.size(); }
    // Listeners by the track they receive.
    ListenerCounts ownCounts() const;
    std::map<std::string, ListenerCounts> roomCounts() const;
    void closeAll(std::uint16_t code, const std::string& reason);
    // Where the store failures this relay catches and works around are logged and counted; set once
    // before the I/O thread runs (tests may leave it unset).
    void countStoreFailures(DatabaseFailures* failures) { database = failures; }

    struct Stats
    {
        std::uint64_t framesIn = 0;     // frames heard from the bus
        std::uint64_t framesHeld = 0;   // dropped because the room's hello had not come yet
        std::uint64_t bytesRelayed = 0; // of the frames heard
        std::uint64_t listenerTexts = 0;
        std::uint64_t listenerTextsRefused = 0;
        std::uint64_t trackPicksRefused = 0;
        std::uint64_t chatRefused = 0;
        std::uint64_t textsRefused = 0;
        std::uint64_t framesMissed = 0; // sequence gaps in a room's frames (a bus outage)
    };
    const Stats& stats() const { return counters; }

    static constexpr std::int64_t reportGapMs = 100;             // at most ten reports a second per room
    static constexpr std::int64_t reportEveryMs = 1000;          // and one at least every second
    static constexpr std::int64_t reconcileRetryMs = 1000;       // a store that is away is asked again
    static constexpr std::int64_t liveFrameMs = 5000;            // frames this recent make a room live
    static constexpr std::int64_t recordKeepMs = 10 * 60 * 1000; // rooms remembered after their last listener
    static constexpr std::size_t chatIdsKept = 1024;

private:
    void storeFailed(std::string_view step, const std::exception& e) const
    {
        if (database)
            database->failed(step, e);
    }
    DatabaseFailures* database = nullptr; // set before the I/O thread runs, then only read there
    using Listener = RoomListener;
    struct Room
    {
        std::map<Peer*, Listener> listeners;
        std::optional<Hello> hello;
        TallySum others; // the other edges' reports
        std::optional<ListenerCounts> reported;
        std::int64_t reportedMs = 0;
        int listenersTold = -1;
        std::optional<TrackOffer> offerTold; // the tracks the listeners here last heard of
        std::vector<Bus::SubscriptionId> subs;
        std::set<std::int64_t> chatIds; // stored chat lines relayed here since the history (bounded)
        std::int64_t chatFloor = 0;     // lines up to this id came in the history or are forgotten
        std::map<FrameTrack, std::uint32_t> lastSequence; // per track, to count frames that never came
        std::int64_t lastFrameMs = -1;
        bool watchGap = false; // the bus came back: the next frame tells what was missed
    };
    // What this edge knows of a room it holds or held: enough to admit a listener without the store.
    struct Known
    {
        RoomRecord record;
        std::int64_t heldMs = 0;  // last time a listener was here
        std::int64_t liveMs = -1; // last time its ingest said it is live
    };

    ListenerCounts countsOf(const Room& room) const;
    void report(const std::string& roomId, Room& room, bool force);
    void announce(Room& room);
    // What the room's listeners can get: the ingest makes Opus from a lossless studio's track.
    TrackOffer offerOf(const Room& room) const;
    void announceTracks(Room& room);
    void onRoom(const std::string& roomId, const std::string& what,
                const std::shared_ptr<const std::string>& data);
    void onHello(Room& room, const std::string& roomId, const std::shared_ptr<const std::string>& data);
    void onTally(const std::string& roomId, const std::string& text);
    void leave(const std::string& roomId);
    void send(Peer& peer, std::string text);
    void endHere(const std::string& roomId);
    void noteChat(Room& room, const std::string& json);
    void noteFrame(const std::string& roomId, Room& room, const FrameInfo& info);
    // After a reconnect: true once every room was checked against the store.
    bool reconcile();

    Bus& bus;
    Store& store;
    Clock& clock;
    ServiceLimits bounds;
    std::string self;
    ListenerGate gate;                     // its room rate counts this edge's listeners
    std::map<std::string, Room> rooms;     // by room id
    std::map<Peer*, std::string> peerRoom; // every listener -> room id
    std::map<std::string, Known> known;    // by room id
    Bus::SubscriptionId liveSub = 0;
    Log* log;
    std::uint64_t reconnectsSeen = 0;
    bool reconcilePending = false;
    std::int64_t reconcileTriedMs = 0;
    Stats counters;
};
} // namespace breloportal
