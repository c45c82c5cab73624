/*
 * Checks the bus settings and picks the bus URL apart. busConfigProblem looks at the scheme and
 * host, then at the credentials, and last at the rule for a bus on another machine; the first
 * problem found is returned, and an empty string means none. Nothing here keeps state or opens a
 * connection.
 */
#include "service/bus/BusConfig.h"

#include "service/core/Text.h"

namespace breloportal
{
namespace
{
constexpr std::string_view schemeEnd = "://";

bool loopbackHost(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}
} // namespace

bool BusConfig::secure() const
{
    return lower(url).starts_with("tls://") || !caFile.empty();
}

bool BusConfig::hasCredentials() const
{
    return !password.empty() || !token.empty() || !credsFile.empty() ||
           maskedBusUrl(url) != url; // user:password@ or token@ inside the URL
}

std::string maskedBusUrl(const std::string& url)
{
    const auto start = url.find(schemeEnd);
    if (start == std::string::npos)
        return url;
    const auto hostAt = url.rfind('@');
    if (hostAt == std::string::npos || hostAt < start)
        return url;
    return url.substr(0, start + schemeEnd.size()) + "***" + url.substr(hostAt);
}

std::string busHost(const std::string& url)
{
    const auto start = url.find(schemeEnd);
    if (start == std::string::npos)
        return {};
    auto rest = url.substr(start + schemeEnd.size());
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find('/'));
    if (rest.starts_with('['))
    {
        // The colons of an IPv6 address are not port marks: [::1]:4222 gives ::1. An unclosed
        // bracket gives no host, which busConfigProblem turns down.
        const auto close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string busConfigProblem(const BusConfig& c)
{
    const auto l = lower(c.url);
    if (!(l.starts_with("nats://") || l.starts_with("tls://")) || busHost(c.url).empty())
        return "--bus needs nats://HOST:PORT or tls://HOST:PORT";
    // Credentials inside the URL are not counted here.
    const int kinds =
        (c.password.empty() ? 0 : 1) + (c.token.empty() ? 0 : 1) + (c.credsFile.empty() ? 0 : 1);
    if (kinds > 1)
        return "give the bus one kind of credentials: a password, a token or --bus-creds";
    if (!c.password.empty() && c.user.empty())
        return "a bus password needs --bus-user";
    if (!c.user.empty() && c.password.empty())
        return "--bus-user needs a password (--bus-password-file or BRELO_BUS_PASSWORD)";
    if (!loopbackHost(busHost(c.url)) && (!c.secure() || !c.hasCredentials()))
        return "a bus off this machine needs tls:// (or --bus-ca) and credentials: without them anything "
               "that reaches it reads and forges every room";
    return {};
}
} // namespace breloportal
