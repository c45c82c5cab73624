#pragma once
// The live rooms: one studio ingest per account, its listeners, counts, chat relay and the end of a room.
// All calls come from the server's single I/O thread.
#include "service/Clock.h"
#include "service/ListenerTally.h"
#include "service/Metrics.h"
#include "service/Peer.h"
#include "service/RoomMessages.h"
#include "service/Store.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace breloportal
{
class RoomHub
{
public:
    RoomHub(Store& s, Clock& c) : store(s), clock(c) {}

    // 0 when the handshake may go on, else the HTTP status that refuses it.
    int ingestRefusal(const std::string& roomId, const std::string& keyHash) const;
    int listenRefusal(const std::string& roomId) const;

    void ingestOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                      const std::string& keyHash);
    void ingestText(Peer* peer, const std::string& text);
    void ingestBinary(Peer* peer, const std::shared_ptr<const std::string>& frame);
    void ingestClosed(Peer* peer);

    void listenerOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId);
    void listenerText(Peer* peer, const std::string& text);
    void listenerClosed(Peer* peer);

    // Tells everyone in the room and closes their sockets; the store already has the room as ended.
    void endRoom(const std::string& roomId);
    // Development mode: closes a room's studio socket with the given code, as a refusal or a network
    // drop would. False when the room has no studio attached.
    bool closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason);

    struct Stats
    {
        std::uint64_t framesIn = 0;
        std::uint64_t framesRefused = 0;
        std::uint64_t bytesRelayed = 0; // of the frames that passed the check
    };
    const Stats& stats() const { return counters; }

    // Operator's view and the service's stop (RoomHubOps.cpp).
    bool hasStudio(const std::string& roomId) const;
    void fillFigures(PortalFigures& figures) const;
    // Closes every studio and listener socket with the code (1001 when the service goes away).
    void closeAll(std::uint16_t code, const std::string& reason);
    std::size_t peerCount() const { return peerRoom.size(); }

private:
    struct Listener
    {
        std::shared_ptr<Peer> peer;
        TrackChoice choice = TrackChoice::Follow;
        std::int64_t lastChatMs = -1000000;
    };
    struct Live
    {
        std::shared_ptr<Peer> studio;
        std::string studioKey;
        std::string studioEmail;
        std::optional<Hello> hello;
        std::map<Peer*, Listener> listeners;
        std::optional<ListenerCounts> sentCounts;
    };

    Live* liveOf(Peer* peer, bool* isStudio);
    void announceCounts(Live& live, bool force);
    void relayChat(const std::string& roomId, Live& live, ChatLine line);
    std::vector<ChatLine> recentChat(const std::string& roomId);
    void dropIfEmpty(const std::string& roomId);

    Store& store;
    Clock& clock;
    std::map<std::string, Live> rooms;             // by room id
    std::map<std::string, std::string> studioRoom; // account -> room id of its live ingest
    std::map<Peer*, std::string> peerRoom;         // every attached peer -> room id
    Stats counters;
};
} // namespace breloportal
