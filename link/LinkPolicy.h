#pragma once

#include <cstdint>
#include <optional>

// The ingest link's published state; compared as plain integers by its readers, 3..7 are final.
enum class LinkState : std::int32_t
{
    Idle = 0,
    Connecting = 1,
    Connected = 2,
    OtherComputer = 3,
    SignedOut = 4,
    NoAccess = 5,
    OtherWindow = 6,
    Ended = 7,
};

namespace qvbrelo
{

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

} // namespace qvbrelo
