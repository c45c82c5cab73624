#include "service/front/ClientAddress.h"

#include "service/core/Text.h"

#include <optional>
#include <vector>

namespace breloportal
{
namespace ip = boost::asio::ip;

namespace
{
// One list entry: "198.51.100.7", "2001:db8::5", "[2001:db8::5]:443" or "198.51.100.7:80".
std::optional<ip::address> entryAddress(std::string_view raw)
{
    const auto trimmed = trim(raw);
    std::string_view entry = trimmed;
    if (entry.starts_with('['))
    {
        const auto close = entry.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        entry = entry.substr(1, close - 1);
    }
    else if (const auto colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
        entry = entry.substr(0, colon);
    boost::system::error_code ec;
    const auto a = ip::make_address(entry, ec);
    if (ec)
        return std::nullopt;
    return plainAddress(a);
}
} // namespace

ip::address plainAddress(const ip::address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

bool TrustedProxies::add(const std::string& cidr)
{
    if (!networks.add(cidr))
        return false;
    ++count;
    return true;
}

ip::address TrustedProxies::clientOf(const ip::address& peer, std::string_view forwardedFor) const
{
    auto client = plainAddress(peer);
    if (!trusts(peer))
        return client;
    // Empty entries (", ," or a trailing comma) name nobody and are skipped.
    std::vector<std::string> entries;
    std::string cur;
    for (const char c : std::string(forwardedFor) + ",")
    {
        if (c != ',')
        {
            cur += c;
            continue;
        }
        if (!trim(cur).empty())
            entries.push_back(cur);
        cur.clear();
    }
    // Each hop we trust may have been told by the one before it; stop at the first we do not trust.
    for (auto it = entries.rbegin(); it != entries.rend() && trusts(client); ++it)
    {
        const auto named = entryAddress(*it);
        if (!named)
            break;
        client = *named;
    }
    return client;
}
} // namespace breloportal
