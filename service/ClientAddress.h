#pragma once
// The client's address behind a trusted reverse proxy: the last entry of X-Forwarded-For, which that
// proxy appended; a client elsewhere could write the header itself, so from anyone else it is ignored.
#include "service/NetworkAllow.h"

#include <string>
#include <string_view>

namespace breloportal
{
class TrustedProxies
{
public:
    // A network such as 10.0.0.0/8 or a single address; false when the text is neither.
    bool add(const std::string& cidr);
    bool empty() const { return count == 0; }
    bool trusts(const boost::asio::ip::address& peer) const { return count > 0 && networks.allows(peer); }
    // The forwarded address (normalised) when the peer is a trusted proxy and the header's last entry
    // is an address; otherwise the peer's own.
    std::string clientOf(const boost::asio::ip::address& peer, std::string_view forwardedFor) const;

private:
    NetworkAllow networks{false};
    std::size_t count = 0;
};
} // namespace breloportal
