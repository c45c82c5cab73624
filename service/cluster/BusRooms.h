#pragma once
// The rooms of one process of a portal spread over several: the ingest and edge sides this process
// holds by its roles, the API's view of which studios are live anywhere, and the timer that drives
// the counts. Ends, renames, key changes and development closes go over the bus to whichever
// process holds the sockets. Every member is touched only on the I/O thread.
#include "service/bus/Bus.h"
#include "service/cluster/EdgeRelay.h"
#include "service/cluster/IngestRelay.h"
#include "service/core/Roles.h"
#include "service/rooms/Rooms.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>

namespace breloportal
{
class BusRooms final : public Rooms
{
public:
    BusRooms(boost::asio::io_context& ioc, Bus& bus, Store& store, Clock& clock, const ServiceLimits& limits,
             const RoleSet& roles, Log* log = nullptr);
    ~BusRooms() override;

    const ServiceLimits& limits() const override { return bounds; }
    int ingestRefusal(const std::string& roomId, const std::string& keyHash) const override;
    int listenRefusal(const std::string& roomId) const override;
    void ingestOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                      const std::string& keyHash) override;
    void ingestText(Peer* peer, const std::string& text) override;
    void ingestBinary(Peer* peer, const std::shared_ptr<const std::string>& frame) override;
    void ingestClosed(Peer* peer) override;
    void listenerOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                        const std::string& address) override;
    void listenerText(Peer* peer, const std::string& text) override;
    void listenerClosed(Peer* peer) override;
    void renamed(const std::string& roomId) override;
    void endRoom(const std::string& roomId) override;
    bool closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason) override;
    void keysChanged() override;
    void noteSlowListener() override { ++slowListeners; }
    void noteIngestOverRate() override { ++ingestsOverRate; }
    void noteRefusedConnection() override { ++refusedConnections; }
    bool hasStudio(const std::string& roomId) const override;
    bool admitsWithoutStore() const override { return edge != nullptr; }
    void fillFigures(PortalFigures& figures) const override;
    std::map<std::string, ListenerCounts> roomListeners() const override;
    void closeAll(std::uint16_t code, const std::string& reason) override;
    std::size_t peerCount() const override;
    // The relays' caught store failures go to the one place that logs and counts them.
    void countStoreFailures(DatabaseFailures* failures);

    static constexpr std::int64_t tickMs = 100;

private:
    void schedule();
    void onClaim(const std::string& text, bool released);

    Store& store;
    Clock& clock;
    Bus& bus;
    ServiceLimits bounds;
    std::unique_ptr<IngestRelay> ingest; // with the ingest role
    std::unique_ptr<EdgeRelay> edge;     // with the edge role
    // Studios live at any ingest, by room, with the time their claim was last heard (the API ends
    // rooms whose studio is gone too long).
    std::map<std::string, std::int64_t> studiosSeen;
    std::vector<Bus::SubscriptionId> subs;
    boost::asio::steady_timer timer;
    std::uint64_t slowListeners = 0;
    std::uint64_t ingestsOverRate = 0;
    std::uint64_t refusedConnections = 0;
};
} // namespace breloportal
