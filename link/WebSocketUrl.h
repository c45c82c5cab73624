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

} // namespace qvbrelo
