#include "link/LinkPolicy.h"

#include "link/CloseCodes.h"

#include <algorithm>
#include <array>

namespace qvbrelo
{

std::int64_t reconnectDelayMs(int attempt)
{
    static constexpr std::array<std::int64_t, 5> delays{1000, 2000, 4000, 8000, 10000};
    return delays[static_cast<std::size_t>(std::clamp(attempt, 0, 4))];
}

std::optional<LinkState> finalStateFor(const ConnectionEnd& end)
{
    if (end.ended || end.httpStatus == 410)
        return LinkState::Ended;
    if (end.closeCode == closing::signedOut.code || end.httpStatus == 401)
        return LinkState::SignedOut;
    // A 3xx here is a redirect the transport refused to follow (another host, TLS dropped, too many):
    // it is not followed, but like any other failure it is retried after the backoff.
    if (end.closeCode == closing::noAccess.code || end.httpStatus == 403 || end.httpStatus == 404)
        return LinkState::NoAccess;
    if (end.closeCode == closing::anotherComputer.code)
        return LinkState::OtherComputer;
    if (end.closeCode == closing::anotherWindow.code)
        return LinkState::OtherWindow;
    return std::nullopt;
}

bool resetsBackoff(std::int64_t connectedAtMs, std::int64_t nowMs)
{
    return connectedAtMs != 0 && nowMs - connectedAtMs >= backoffResetAfterMs;
}

} // namespace qvbrelo
