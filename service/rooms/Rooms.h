#pragma once
// The live rooms as the server and the API use them: studio and listener sockets come in, the API
// ends and renames rooms. RoomHub keeps them in this process; BusRooms spreads them over processes.
// All calls come from the process's single I/O thread.
#include "service/core/Limits.h"
#include "service/core/Metrics.h"
#include "service/rooms/ListenerTally.h"
#include "service/rooms/Peer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace breloportal
{
class Rooms
{
public:
    virtual ~Rooms() = default;
    virtual const ServiceLimits& limits() const = 0;

    // 0 when the handshake may go on, else the HTTP status that refuses it.
    virtual int ingestRefusal(const std::string& roomId, const std::string& keyHash) const = 0;
    virtual int listenRefusal(const std::string& roomId) const = 0;

    virtual void ingestOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                              const std::string& keyHash) = 0;
    virtual void ingestText(Peer* peer, const std::string& text) = 0;
    virtual void ingestBinary(Peer* peer, const std::shared_ptr<const std::string>& frame) = 0;
    virtual void ingestClosed(Peer* peer) = 0;

    // address: the client's address, which shares one message and chat allowance among its listeners.
    virtual void listenerOpened(const std::shared_ptr<Peer>& peer, const std::string& roomId,
                                const std::string& address) = 0;
    virtual void listenerText(Peer* peer, const std::string& text) = 0;
    virtual void listenerClosed(Peer* peer) = 0;

    // Tells the room's listeners its new name; the store already has it.
    virtual void renamed(const std::string& roomId) = 0;
    // Tells everyone in the room and closes their sockets; the store already has the room as ended.
    virtual void endRoom(const std::string& roomId) = 0;
    // Closes a room's studio socket with the given code: development mode's refusals and drops, and an
    // operator's deny (4403). False when the room has no studio attached.
    virtual bool closeStudio(const std::string& roomId, std::uint16_t code, const std::string& reason) = 0;
    // A device key was replaced or withdrawn: open ingests whose key no longer signs in are closed with 4401.
    virtual void keysChanged() = 0;

    // From the server: a listener was let go for not reading, a connection was refused at the address cap.
    virtual void noteSlowListener() = 0;
    virtual void noteRefusedConnection() = 0;
    // A studio was closed for sending beyond its frame or byte rate.
    virtual void noteIngestOverRate() = 0;

    virtual bool hasStudio(const std::string& roomId) const = 0;
    // Whether listeners of live rooms are still let in while the store is away (health: "degraded").
    virtual bool admitsWithoutStore() const { return false; }
    virtual void fillFigures(PortalFigures& figures) const = 0;
    // This process's own listeners by room and the track they receive (for the operator's console).
    virtual std::map<std::string, ListenerCounts> roomListeners() const = 0;
    // Closes every studio and listener socket with the code (1001 when the service goes away).
    virtual void closeAll(std::uint16_t code, const std::string& reason) = 0;
    virtual std::size_t peerCount() const = 0;
};
} // namespace breloportal
