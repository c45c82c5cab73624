#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvbrelo
{

// A ws:// or wss:// URL split into what the transport needs to connect and handshake.
struct WebSocketUrl
{
    bool secure = false;
    std::string host;       // for resolving, SNI and certificate checks (no IPv6 brackets)
    std::string port;       // explicit or the scheme's default
    std::string hostHeader; // as written in the URL, with the port only when one was given
    std::string target;     // path and query, at least "/"
};

// Nothing for another scheme, an empty host, userinfo or a malformed port.
std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view url);

// Where a handshake answered with a redirect to `location` may go next, as a ws/wss URL: a path on the
// same origin, or an absolute http(s)/ws(s) URL on the same host name that keeps or gains TLS. Nothing
// for anything else: the request carries the device key, which must never reach another host or go
// out in clear after TLS.
std::optional<std::string> redirectTarget(std::string_view from, std::string_view location);

} // namespace qvbrelo
