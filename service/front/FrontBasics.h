#pragma once
// What the front door's listener and its sessions share: who may reach what (Gate), the two kinds of
// stream, and small helpers of the request path.
#include "service/core/NetworkAllow.h"
#include "service/core/Roles.h"
#include "service/front/ClientAddress.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace breloportal
{
// What decides, per request, who the client is and whether this process serves the path; shared by
// the server and its connections, never changed after start.
struct Gate
{
    RoleSet roles;
    TrustedProxies proxies;
    NetworkAllow operators;
    NetworkAllow proxyProtocol{false}; // peers whose connections open with a PROXY header
};

namespace door
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr std::size_t maxRequestBody = 64 * 1024;

enum class Role
{
    Ingest,
    Listener
};

// What a WebSocket connection has on the wire at the moment.
enum class Writing
{
    Nothing,
    Queued, // the front of the queue
    Counts, // the studio's paced listener counts
    Close   // the close frame
};

inline std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline std::chrono::steady_clock::time_point steadyAt(std::int64_t ms)
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

inline std::string queryValue(const std::string& target, const std::string& key)
{
    const auto q = target.find('?');
    if (q == std::string::npos)
        return {};
    std::size_t at = q + 1;
    while (at <= target.size())
    {
        auto end = target.find('&', at);
        if (end == std::string::npos)
            end = target.size();
        const auto pair = target.substr(at, end - at);
        if (pair.starts_with(key + "="))
            return pair.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// The smallest upgrade request that yields the same handshake answer. The WebSocket stream reads a
// request given as bytes into its small frame buffer, so only what the answer depends on is kept there,
// leaving room for frames the client sent right behind its request.
inline std::string handshakeBytes(const http::request<http::string_body>& req)
{
    std::string out = "GET / HTTP/1.1\r\nHost: portal\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    out.append("Sec-WebSocket-Version: ").append(req[http::field::sec_websocket_version]).append("\r\n");
    out.append("Sec-WebSocket-Key: ").append(req[http::field::sec_websocket_key]).append("\r\n\r\n");
    return out;
}
} // namespace door
} // namespace breloportal
