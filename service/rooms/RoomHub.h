#pragma once
// The live rooms: one studio ingest per account, its listeners, counts, chat relay and the end of a room.
// All calls come from the server's single I/O thread.
#include "service/core/Clock.h"
#include "service/core/Limits.h"
#include "service/core/Metrics.h"
#include "service/core/Pacing.h"
#include "service/rooms/FrameCheck.h"
#include "service/rooms/ListenerTally.h"
#include "service/rooms/OpusTranscoder.h"
#include "service/rooms/Peer.h"
#include "service/rooms/RoomListener.h"
#include "service/rooms/RoomMessages.h"
#include "service/rooms/Rooms.h"
#include "service/rooms/TrackOffer.h"
#include "service/store/Store.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace breloportal
{
class RoomHub final : public Rooms
{
public:
    RoomHub(Store& s, Clock& c, const ServiceLimits& l = {}) : store(s), clock(c), bounds(l), gate(l) {}
    const ServiceLimits& limits() const override { return bounds; }

    // 0 when the handshake may go on, else the HTTP status that refuses it.
    int ingestRefusal(const std::string& roomId, const std::string& keyHash) const override;
    int listenRefusal(const std::string& roomId) const override;

    void ingestOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                      const std::string& keyHash) override;
    void ingestText(Peer* peer, const std::string& text) override;
    void ingestBinary(Peer* peer, const std::shared_ptr<const std::string>& frame) override;
    void ingestClosed(Peer* peer) override;

    // address: the client's address, which shares one message and chat allowance among its listeners.
    void listenerOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                        const std::string& address) override;
    void listenerText(Peer* peer, const std::string& text) override;
    void listenerClosed(Peer* peer) override;

    // Tells the room's listeners its new name; the store already has it.
    void renamed(const std::string& roomId) override;
    // Tells everyone in the room and closes their sockets; the store already has the room as ended.
    void endRoom(const std::string& roomId) override;
    // Development mode: closes a room's studio socket with the given code, as a refusal or a network
    // drop would. False when the room has no studio attached.
    bool closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason) override;
    // A device key was replaced or withdrawn: open ingests whose key no longer signs in are closed with 4401.
    void keysChanged() override;

    // From the server: a listener was let go for not reading, a connection was refused at the address cap.
    void noteSlowListener() override { ++counters.slowListenersDropped; }
    void noteIngestOverRate() override { ++counters.ingestsOverRate; }
    void noteRefusedConnection() override { ++counters.connectionsRefused; }

    // The studios' frames taken in, and what else happened.
    struct Stats : FrameIntake
    {
        std::uint64_t slowListenersDropped = 0;
        std::uint64_t ingestsOverRate = 0;      // studios closed for sending too fast
        std::uint64_t connectionsRefused = 0;   // over the per-address cap
        std::uint64_t listenerTexts = 0;        // every text a listener sent
        std::uint64_t listenerTextsRefused = 0; // over a listener's or an address's message rate
        std::uint64_t trackPicksRefused = 0;
        std::uint64_t chatRefused = 0;    // over a listener's, an address's or a room's chat rate
        std::uint64_t textsRefused = 0;   // built texts that were not valid UTF-8, never sent
        std::uint64_t studiosRevoked = 0; // ingests closed because their key was replaced
        std::uint64_t transcodesStarted = 0;
        std::uint64_t framesTranscoded = 0; // Opus frames made from lossless ones
    };
    const Stats& stats() const { return counters; }

    // Operator's view and the service's stop (RoomHubOps.cpp).
    bool hasStudio(const std::string& roomId) const override;
    void fillFigures(PortalFigures& figures) const override;
    std::map<std::string, ListenerCounts> roomListeners() const override;
    // Closes every studio and listener socket with the code (1001 when the service goes away).
    void closeAll(std::uint16_t code, const std::string& reason) override;
    std::size_t peerCount() const override { return peerRoom.size(); }
    // True while the room's Opus is made here from its lossless track (RoomHubTranscode.cpp).
    bool transcoding(const std::string& roomId) const;

private:
    using Listener = RoomListener;
    struct Live
    {
        std::shared_ptr<Peer> studio;
        std::string studioKey;
        std::string studioEmail;
        std::optional<Hello> hello;
        std::map<Peer*, Listener> listeners;
        std::optional<ListenerCounts> sentCounts;
        int listenersTold = -1;                     // the count the listeners last heard
        std::unique_ptr<OpusTranscoder> transcoder; // while someone takes Opus from a lossless studio
        bool transcodeFailed = false;               // its codecs could not be made: Opus is not offered
        std::optional<TrackOffer> offerTold;        // the tracks the listeners last heard of
    };

    Live* liveOf(Peer* peer, bool* isStudio);
    void announceCounts(Live& live, bool force);
    // Starts or stops the room's transcoder for these counts and tells the listeners what they can get.
    void followDemand(Live& live, FrameTrack studioTrack, const ListenerCounts& counts);
    // Tells a new listener what it can get; the room's listeners then all know the same.
    void tellTracks(Live& live, Peer& peer);
    void transcode(Live& live, const std::shared_ptr<const std::string>& flacFrame);
    std::shared_ptr<const std::string> roomText(const std::string& roomId);
    void relayChat(const std::string& roomId, Live& live, ChatLine line);
    std::vector<ChatLine> recentChat(const std::string& roomId);
    void dropIfEmpty(const std::string& roomId);
    void detachStudio(Live& live, const std::string& roomId);
    // The shared text to send, or null (counted) when it is not valid UTF-8: browsers drop such sockets.
    std::shared_ptr<const std::string> checkedText(std::string built);

    Store& store;
    Clock& clock;
    ServiceLimits bounds;
    ListenerGate gate;
    std::map<std::string, Live> rooms;             // by room id
    std::map<std::string, std::string> studioRoom; // account -> room id of its live ingest
    std::map<Peer*, std::string> peerRoom;         // every attached peer -> room id
    Stats counters;
};
} // namespace breloportal
