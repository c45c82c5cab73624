#pragma once
// The ingest side of rooms spread over processes: holds the studio sockets of this process, checks
// every frame before it reaches the bus, publishes each room's hello, frames and chat, sums the
// edges' listener tallies for the studio and keeps one live studio per account across all ingests.
// Every member is touched only on the I/O thread that runs the bus's handlers.
#include "service/bus/Bus.h"
#include "service/cluster/RoomWire.h"
#include "service/cluster/TallySum.h"
#include "service/core/Clock.h"
#include "service/core/DatabaseFailures.h"
#include "service/core/Limits.h"
#include "service/rooms/FrameCheck.h"
#include "service/rooms/OpusTranscoder.h"
#include "service/rooms/Peer.h"
#include "service/rooms/RoomMessages.h"
#include "service/store/Store.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace breloportal
{
class IngestRelay
{
public:
    // processId: this process's name on the bus, unique in the cluster.
    IngestRelay(Bus& bus, Store& store, Clock& clock, std::string processId);
    ~IngestRelay();
    IngestRelay(const IngestRelay&) = delete;
    IngestRelay& operator=(const IngestRelay&) = delete;

    int refusal(const std::string& roomId, const std::string& keyHash) const;
    void opened(const std::shared_ptr<Peer>& peer, const std::string& roomId, const std::string& keyHash);
    void text(Peer* peer, const std::string& text);
    void binary(Peer* peer, const std::shared_ptr<const std::string>& frame);
    void closed(Peer* peer);
    // Closes the room's studio if this process holds it; false otherwise.
    bool closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason);
    void keysChanged();
    // Called every few hundred milliseconds: silent edges drop out of the counts, claims are renewed.
    void tick();

    bool hasStudio(const std::string& roomId) const { return byRoom.count(roomId) != 0; }
    // True while this process makes the room's Opus from its studio's lossless track.
    bool transcoding(const std::string& roomId) const;
    std::size_t studioCount() const { return studios.size(); }
    std::vector<std::string> roomIds() const;
    void closeAll(std::uint16_t code, const std::string& reason);
    // Where the store failures this relay catches and works around are logged and counted; set once
    // before the I/O thread runs (tests may leave it unset).
    void countStoreFailures(DatabaseFailures* failures) { database = failures; }

    // The frames taken in (those that passed the check went to the bus), and what else happened.
    struct Stats : FrameIntake
    {
        std::uint64_t textsRefused = 0;
        std::uint64_t studiosRevoked = 0;
        std::uint64_t takenOver = 0; // studios closed because a newer one of the account attached elsewhere
        std::uint64_t transcodesStarted = 0;
        std::uint64_t framesTranscoded = 0; // Opus frames made from lossless ones and published
    };
    const Stats& stats() const { return counters; }

    // Claims are renewed this often, so an api process that starts later learns who is live.
    static constexpr std::int64_t claimRenewMs = 5000;

private:
    void storeFailed(std::string_view step, const std::exception& e) const
    {
        if (database)
            database->failed(step, e);
    }
    DatabaseFailures* database = nullptr; // set before the I/O thread runs, then only read there
    struct Studio
    {
        std::shared_ptr<Peer> peer;
        wire::Claim claim;
        std::optional<Hello> hello;
        TallySum tally;
        std::optional<ListenerCounts> sentCounts;
        std::vector<Bus::SubscriptionId> subs;
        std::int64_t renewedMs = 0;
        // While the summed tallies have Opus listeners of a lossless studio: made once here, published
        // on the room's frame subject like the studio's own.
        std::unique_ptr<OpusTranscoder> transcoder;
        bool transcodeFailed = false;
        wire::LiveRoom live; // what edges learn of the room while the store may be away
    };

    Studio* studioOf(Peer* peer);
    void detach(Peer* peer);
    void onClaim(const std::string& text);
    void onTally(const std::string& roomId, const std::string& text);
    void onAsk(const std::string& roomId);
    void onRoom(const std::string& roomId, const std::string& what,
                const std::shared_ptr<const std::string>& data);
    void sendCounts(Studio& studio, bool force);
    void followDemand(Studio& studio, FrameTrack studioTrack, const ListenerCounts& counts);
    void takeOver(Studio& older, const wire::Claim& newer);

    Bus& bus;
    Store& store;
    Clock& clock;
    std::string self;
    std::map<Peer*, Studio> studios;
    std::map<std::string, Peer*> byRoom;   // room id -> its studio here
    std::map<std::string, Peer*> byEmail;  // account -> its studio here
    std::vector<Bus::SubscriptionId> subs; // the cluster-wide subjects
    Stats counters;
};
} // namespace breloportal
