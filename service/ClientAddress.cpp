/*
 * Keeps the list of trusted proxies and picks which address a request counts as coming from,
 * falling back to the peer's own.
 */
#include "service/ClientAddress.h"

#include "service/Text.h"

namespace breloportal
{
bool TrustedProxies::add(const std::string& cidr)
{
    if (!networks.add(cidr))
        return false;
    ++count;
    return true;
}

std::string TrustedProxies::clientOf(const boost::asio::ip::address& peer,
                                     std::string_view forwardedFor) const
{
    if (!trusts(peer) || forwardedFor.empty())
        return peer.to_string();
    // Only the text after the last comma counts: "a, b" gives "b", and a header without a comma is
    // taken whole.
    const auto comma = forwardedFor.rfind(',');
    const auto last = trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(last, ec);
    return ec ? peer.to_string() : address.to_string();
}
} // namespace breloportal
