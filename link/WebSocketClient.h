#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvbrelo
{

// One event of a WebSocket connection, delivered on the client's own I/O thread.
struct WebSocketEvent
{
    enum class Type
    {
        Open,
        Close,   // the connection ended with a close frame: closeCode, reason
        Error,   // it ended any other way: reason is a description, httpStatus that of a refused handshake
        Message, // data, binary
    };
    Type type = Type::Open;
    std::string data;
    bool binary = false;
    std::uint16_t closeCode = 0;
    std::string reason;
    int httpStatus = 0;
};

struct WebSocketOptions
{
    std::string url; // ws:// or wss://
    std::vector<std::pair<std::string, std::string>> headers;
    // Resolving, connecting, TLS and the upgrade together.
    std::chrono::milliseconds handshakeTimeout{10000};
    // A ping goes out this often whatever the traffic; a ping still unanswered at the next one ends the
    // connection as dead.
    std::chrono::milliseconds pingInterval{10000};
    // How long stop() lets the closing handshake (and flushing what is queued) take.
    std::chrono::milliseconds closeTimeout{2000};
    // A larger inbound message ends the connection (close 1009, then an Error event).
    std::size_t maxMessageBytes = 1u << 20;
    // Redirects of the upgrade request followed (see redirectTarget); a refused or one too many ends the
    // connection with an Error event carrying the 3xx status.
    int maxRedirects = 10;
    // PEM certificates wss trusts besides the default store; empty for none.
    std::string extraCaFile;
};

// A single WebSocket client connection over its own I/O thread. It never reconnects and never
// compresses; every message goes out as one frame; wss verifies the server against the default trust
// store and the URL's host name.
// Exactly one Close or Error event ends every started connection.
class WebSocketClient
{
public:
    using Handler = std::function<void(WebSocketClient&, const WebSocketEvent&)>;

    WebSocketClient(WebSocketOptions options, Handler handler);
    ~WebSocketClient(); // stop(1000, "Normal closure")
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Starts connecting on the I/O thread; returns at once. Only the first call does anything.
    void start();

    // Queue one message; false when the connection is not open.
    bool sendText(std::string text);
    bool sendBinary(std::string bytes);

    // Bytes handed to send calls and not yet written to the socket.
    std::size_t bufferedAmount() const;

    // Closes with this code and reason (or abandons a handshake in progress) and joins the I/O thread.
    // Must not be called from the handler.
    void stop(std::uint16_t code, std::string reason);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace qvbrelo
