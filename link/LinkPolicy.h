#pragma once

#include "link/LinkState.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace qvbrelo
{

// How the link talks to the portal; the defaults are the product's, tests shorten the times.
struct LinkSettings
{
    // A ping goes out this often whatever the traffic; no pong by the next ping means a dead connection.
    std::chrono::milliseconds pingInterval{10000};
    // Resolving, connecting, TLS and the upgrade together.
    std::chrono::milliseconds handshakeTimeout{10000};
    // Test seam: runs on the network thread when a connection opens, after the greeting was taken and
    // before the link shows itself connected.
    std::function<void()> openingPause;
};

// A connection that stayed up at least this long restarts the backoff from its first delay.
inline constexpr std::int64_t backoffResetAfterMs = 10000;

// Milliseconds to wait before the next attempt: 1, 2, 4, 8, then 10 s for every further failure.
std::int64_t reconnectDelayMs(int attempt);

// What ended one connection attempt, as the transport reported it.
struct ConnectionEnd
{
    bool ended = false;          // close 1000 with reason exactly "ended"
    std::uint32_t closeCode = 0; // 0 when there was no close frame
    std::int32_t httpStatus = 0; // status of a refused handshake, 0 if none
};

// The final state this end leads to, or nothing when the link should retry.
std::optional<LinkState> finalStateFor(const ConnectionEnd& end);

// Whether an ended connection earns a fresh backoff: it opened and stayed up long enough.
bool resetsBackoff(std::int64_t connectedAtMs, std::int64_t nowMs);

// Largest inbound message the link accepts: a full chat history (200 lines of 500 characters, escaped)
// fits with room to spare.
inline constexpr std::size_t maxInboundMessageBytes = 1u << 20;

} // namespace qvbrelo
