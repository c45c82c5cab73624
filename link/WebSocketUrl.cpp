/*
 * Splits WebSocket URLs by hand into the fields a connection needs and decides whether a redirect
 * may be followed. The redirect check rewrites the location as a ws or wss URL and puts it through
 * the same parser as the starting URL, so both obey the same rules and are compared field by
 * field. Nothing is kept between calls, and every refusal is an empty optional.
 */
#include "link/WebSocketUrl.h"

#include <algorithm>
#include <cctype>

namespace qvbrelo
{

std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view url)
{
    WebSocketUrl out;
    if (url.starts_with("wss://"))
    {
        out.secure = true;
        url.remove_prefix(6);
    }
    else if (url.starts_with("ws://"))
        url.remove_prefix(5);
    else
        return std::nullopt;

    const auto authorityEnd = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, authorityEnd);
    std::string_view rest =
        authorityEnd == std::string_view::npos ? std::string_view{} : url.substr(authorityEnd);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // Colons inside brackets belong to the address: "[::1]:8080" gives host "::1" and port "8080".
    if (authority.front() == '[')
    {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty())
        {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
            hasPort = true;
        }
    }
    else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos)
    {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    if (host.empty())
        return std::nullopt;
    // The length and digit checks run first, so std::stoi sees at most 99999 and cannot throw.
    if (hasPort && (port.empty() || port.size() > 5 ||
                    !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                    std::stoi(std::string(port)) > 65535))
        return std::nullopt;

    out.host = std::string(host);
    out.port = hasPort ? std::string(port) : std::string(out.secure ? "443" : "80");
    out.hostHeader = std::string(authority);
    out.target = std::string(rest);
    // A request target must start with a slash: "?x=1" becomes "/?x=1".
    if (out.target.empty() || out.target.front() == '?')
        out.target.insert(out.target.begin(), '/');
    return out;
}

namespace
{
bool sameHostName(std::string_view a, std::string_view b)
{
    // Names of different lengths compare unequal; the casts matter because std::tolower is
    // undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) {
                          return std::tolower(static_cast<unsigned char>(x)) ==
                                 std::tolower(static_cast<unsigned char>(y));
                      });
}
} // namespace

std::optional<std::string> redirectTarget(std::string_view from, std::string_view location)
{
    const auto origin = parseWebSocketUrl(from);
    if (!origin || location.empty())
        return std::nullopt;
    std::string next;
    // "//other/path" names a host of its own, so it is not taken as a path and ends up refused.
    if (location.front() == '/' && !location.starts_with("//"))
        next = std::string(origin->secure ? "wss://" : "ws://") + origin->hostHeader + std::string(location);
    else if (location.starts_with("https://"))
        next = "wss://" + std::string(location.substr(8));
    else if (location.starts_with("http://"))
        next = "ws://" + std::string(location.substr(7));
    else if (location.starts_with("wss://") || location.starts_with("ws://"))
        next = std::string(location);
    else
        return std::nullopt;
    // The explicit length keeps the NUL and the space after it in the set.
    if (next.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
        return std::nullopt;
    const auto target = parseWebSocketUrl(next);
    // Ports are not compared, so a redirect may change the port.
    if (!target || !sameHostName(target->host, origin->host) || (origin->secure && !target->secure))
        return std::nullopt;
    return next;
}

} // namespace qvbrelo
