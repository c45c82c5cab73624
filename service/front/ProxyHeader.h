#pragma once
// The binary PROXY protocol header (version 2) a reverse proxy sends before anything else on a
// connection, naming the client it accepted. Pure: the server reads the bytes, this judges them.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <string_view>

namespace breloportal
{
// The fixed part: 12 signature bytes, version and command, family and protocol, length of the rest.
inline constexpr std::size_t proxyHeaderFixedBytes = 16;

enum class ProxyHeaderState
{
    Incomplete, // a valid start; `size` says how many bytes the whole header takes, once known
    Invalid,    // not a version 2 header, or one that names no TCP client
    Local,      // the proxy speaking for itself (its health checks): the connection's own peer counts
    Proxied     // a TCP client over IPv4 or IPv6: `source` is its address
};

struct ProxyHeader
{
    ProxyHeaderState state = ProxyHeaderState::Incomplete;
    std::size_t size = 0; // bytes of the whole header, 0 while not known
    boost::asio::ip::address source;
    unsigned short sourcePort = 0;
};

// Judges the first bytes of a connection. TLVs after the addresses are checked for shape and ignored.
ProxyHeader parseProxyHeader(std::string_view bytes);
} // namespace breloportal
