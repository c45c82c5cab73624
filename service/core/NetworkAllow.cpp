/*
 * Keeps lists of IPv4 and IPv6 networks and tells whether a client address falls in one. add
 * parses and stores a network; allows settles the client's address family first, then searches
 * only that family's list.
 */
#include "service/core/NetworkAllow.h"

namespace breloportal
{
namespace ip = boost::asio::ip;

bool NetworkAllow::add(const std::string& cidr)
{
    boost::system::error_code ec;
    const auto text = cidr.find('/') == std::string::npos
                          ? cidr + (cidr.find(':') == std::string::npos ? "/32" : "/128")
                          : cidr;
    if (text.find(':') == std::string::npos)
    {
        const auto n = ip::make_network_v4(text, ec);
        if (ec)
            return false;
        v4.push_back(n.canonical());
        return true;
    }
    const auto n = ip::make_network_v6(text, ec);
    if (ec)
        return false;
    v6.push_back(n.canonical());
    return true;
}

bool NetworkAllow::allows(const ip::address& client) const
{
    auto a = client;
    // An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (loopback && a.is_loopback())
        return true;
    if (a.is_v4())
    {
        for (const auto& n : v4)
            if (ip::network_v4(a.to_v4(), n.prefix_length()).canonical() == n)
                return true;
        return false;
    }
    for (const auto& n : v6)
        if (ip::network_v6(a.to_v6(), n.prefix_length()).canonical() == n)
            return true;
    return false;
}
} // namespace breloportal
