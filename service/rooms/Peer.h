#pragma once
// One WebSocket peer as the rooms see it: messages go out through a bounded queue of the connection.
#include "link/CloseCodes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace breloportal
{
class Peer
{
public:
    virtual ~Peer() = default;
    // Queues one message; a peer that falls behind drops binary frames or is disconnected.
    virtual void send(std::shared_ptr<const std::string> data, bool binary) = 0;
    // The studio's listener counts: replaces counts not yet sent, goes out at a bounded rate and never
    // counts toward the limit that disconnects a peer.
    virtual void sendCounts(std::string text) = 0;
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
    void close(const qvbrelo::CloseCode& why) { close(why.code, std::string(why.reason)); }
};
} // namespace breloportal
