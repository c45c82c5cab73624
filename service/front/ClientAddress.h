#pragma once
// The client's address behind trusted reverse proxies. Each proxy appends the address it saw to
// X-Forwarded-For, so the list is read from the right, past the proxies we trust: the first entry that
// is not one of them was written by a proxy about its client. Anything further left is the client's
// own word, and from a peer we do not trust the whole header is.
#include "service/core/NetworkAllow.h"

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
    // The client a request came from: the right-most forwarded address that is not a trusted proxy (the
    // left-most when every entry is one); the peer itself when it is not trusted or the header names
    // nobody. An entry that is not an address ends the walk at the hop that forwarded it.
    // forwardedFor: every X-Forwarded-For field of the request in order, joined by commas.
    boost::asio::ip::address clientOf(const boost::asio::ip::address& peer,
                                      std::string_view forwardedFor) const;

private:
    NetworkAllow networks{false};
    std::size_t count = 0;
};

// IPv4 clients of a dual-stack socket (::ffff:a.b.c.d) as plain IPv4, so that one client has one key.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& a);
} // namespace breloportal
