#include "service/front/ProxyHeader.h"

#include <algorithm>
#include <array>

namespace breloportal
{
namespace ip = boost::asio::ip;

namespace
{
constexpr std::string_view signature{"\r\n\r\n\0\r\nQUIT\n", 12};

unsigned byteAt(std::string_view b, std::size_t i)
{
    return static_cast<unsigned char>(b[i]);
}

unsigned short be16(std::string_view b, std::size_t i)
{
    return static_cast<unsigned short>(byteAt(b, i) << 8 | byteAt(b, i + 1));
}

ProxyHeader invalid()
{
    return {ProxyHeaderState::Invalid, 0, {}, 0};
}

// Type, 16-bit length, value; the list must end exactly at the end of the header.
bool tlvsWellFormed(std::string_view tlvs)
{
    std::size_t at = 0;
    while (at < tlvs.size())
    {
        if (tlvs.size() - at < 3)
            return false;
        const std::size_t len = be16(tlvs, at + 1);
        if (tlvs.size() - at - 3 < len)
            return false;
        at += 3 + len;
    }
    return true;
}
} // namespace

ProxyHeader parseProxyHeader(std::string_view bytes)
{
    // Judge what has come so far, so that a plain HTTP request is refused after its first bytes.
    const auto known = std::min(bytes.size(), signature.size());
    if (bytes.substr(0, known) != signature.substr(0, known))
        return invalid();
    if (bytes.size() > 12 && (byteAt(bytes, 12) >> 4) != 2)
        return invalid();
    if (bytes.size() < proxyHeaderFixedBytes)
        return {};
    const unsigned command = byteAt(bytes, 12) & 0x0f;
    const unsigned family = byteAt(bytes, 13) >> 4;
    const unsigned protocol = byteAt(bytes, 13) & 0x0f;
    const std::size_t size = proxyHeaderFixedBytes + be16(bytes, 14);
    if (command > 1 || family > 3 || protocol > 2)
        return invalid();
    if (bytes.size() < size)
        return {ProxyHeaderState::Incomplete, size, {}, 0};
    const auto body = bytes.substr(proxyHeaderFixedBytes, size - proxyHeaderFixedBytes);
    // LOCAL carries no client; an unspecified family means the proxy could not name one either.
    if (command == 0 || family == 0)
        return {ProxyHeaderState::Local, size, {}, 0};
    // A UNIX-socket or datagram client is not one this server can have.
    if (protocol != 1 || family == 3)
        return invalid();
    const std::size_t addressBytes = family == 1 ? 12 : 36;
    if (body.size() < addressBytes || !tlvsWellFormed(body.substr(addressBytes)))
        return invalid();
    ProxyHeader out{ProxyHeaderState::Proxied, size, {}, 0};
    if (family == 1)
    {
        ip::address_v4::bytes_type raw;
        std::copy_n(body.begin(), raw.size(), raw.begin());
        out.source = ip::address_v4(raw);
        out.sourcePort = be16(body, 8);
    }
    else
    {
        ip::address_v6::bytes_type raw;
        std::copy_n(body.begin(), raw.size(), raw.begin());
        out.source = ip::address_v6(raw);
        out.sourcePort = be16(body, 32);
    }
    return out;
}
} // namespace breloportal
