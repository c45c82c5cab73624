#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace linktest
{

// One thing a scripted server connection does, in order.
struct Step
{
    enum class Kind
    {
        Refuse,     // answer the upgrade request with an HTTP status instead
        Redirect,   // answer it with status number and a Location header of text
        Accept,     // complete the WebSocket upgrade
        Read,       // read this many messages
        ReadUntil,  // read until a text message equal to text arrives
        SendText,   // send text as a text message
        SendBinary, // send text's bytes as a binary message
        Sleep,      // do nothing (and read nothing) for this many milliseconds
        Chatter,    // from now on send a text every 10 ms, number times in all, beside the steps that follow
        Close,      // close with code and reason, then read until the client's answer ends it
    };
    Kind kind;
    int number = 0;
    std::string text;

    static Step refuse(int status) { return {Kind::Refuse, status, {}}; }
    static Step redirect(int status, std::string location)
    {
        return {Kind::Redirect, status, std::move(location)};
    }
    static Step chatter(int count) { return {Kind::Chatter, count, {}}; }
    static Step accept() { return {Kind::Accept, 0, {}}; }
    static Step read(int count) { return {Kind::Read, count, {}}; }
    static Step readUntil(std::string t) { return {Kind::ReadUntil, 0, std::move(t)}; }
    static Step sendText(std::string t) { return {Kind::SendText, 0, std::move(t)}; }
    static Step sendBinary(std::string t) { return {Kind::SendBinary, 0, std::move(t)}; }
    static Step sleep(int ms) { return {Kind::Sleep, ms, {}}; }
    static Step close(int code, std::string reason) { return {Kind::Close, code, std::move(reason)}; }
};

// The steps for the connection with this index (0 for the first accepted); after the last step an
// accepted connection keeps reading until the client ends it.
using Script = std::function<std::vector<Step>(int index)>;

struct Received
{
    std::string data;
    bool binary = false;
};

// What the server saw on one accepted TCP connection; times are steady-clock milliseconds.
struct ConnectionLog
{
    std::int64_t acceptedAtMs = 0;
    bool handshakeFailed = false; // TLS or HTTP never got as far as the upgrade request
    std::string target;
    std::string authorization;
    std::vector<std::string> headerNames; // of the upgrade request, in order
    bool upgraded = false;
    std::vector<Received> messages;
    int pings = 0;                     // ping frames seen while reading
    std::int64_t serverClosedAtMs = 0; // when a Close step sent its close frame
    int clientCloseCode = -1;          // close code the client sent, -1 if none
    std::string clientCloseReason;
    bool ended = false;
};

struct ServerOptions
{
    std::string certificateChainFile; // with keyFile: serve wss
    std::string keyFile;
    bool tinyReceiveBuffer = false; // so a server that stops reading soon pushes back on the client
};

// A WebSocket server on 127.0.0.1 with a port chosen by the system, on its own thread, that runs a
// script on every accepted connection and logs what it saw.
class WsTestServer
{
public:
    explicit WsTestServer(Script script, ServerOptions options = {});
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    unsigned short port() const;
    std::vector<ConnectionLog> connections() const;
    // Waits until the predicate holds for the log, at most timeout; true if it held.
    bool waitUntil(const std::function<bool(const std::vector<ConnectionLog>&)>& predicate,
                   std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

std::int64_t steadyMs();

} // namespace linktest
