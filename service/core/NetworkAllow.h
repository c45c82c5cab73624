#pragma once
// Which client addresses may read the operator's endpoints (/metrics, /healthz): loopback always,
// plus the networks the operator names. Also a plain list of networks (without loopback) for proxies.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <vector>

namespace breloportal
{
class NetworkAllow
{
public:
    explicit NetworkAllow(bool withLoopback = true) : loopback(withLoopback) {}
    // "10.0.0.0/8", "fd00::/8" or a single address; false when the text is none of these.
    bool add(const std::string& cidr);
    bool allows(const boost::asio::ip::address& client) const;

private:
    std::vector<boost::asio::ip::network_v4> v4;
    std::vector<boost::asio::ip::network_v6> v6;
    bool loopback;
};
} // namespace breloportal
