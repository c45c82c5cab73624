#pragma once
// Test harness: runs the real brelo-portal binary on a free port with a temporary database,
// and talks to it over real HTTP and WebSocket connections.
#include "tests/support/ScratchFolder.h"
#include "tests/support/ServiceProcess.h"

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace portaltest
{
class PortalProcess
{
public:
    // Starts brelo-portal with --port 0, a database in a fresh temporary folder and the given options.
    // Throws with the service's output when it does not say where it listens within a minute.
    explicit PortalProcess(std::vector<std::string> options = {"--dev"});
    // maxFiles > 0 limits the process's open descriptors (RLIMIT_NOFILE).
    PortalProcess(std::vector<std::string> options, int maxFiles);
    ~PortalProcess();
    PortalProcess(const PortalProcess&) = delete;
    PortalProcess& operator=(const PortalProcess&) = delete;

    // Stops with SIGTERM; true when the process exited with status 0.
    bool stop();
    // Stops and starts again on the same database (a new port).
    void restart();

    unsigned short port() const { return portNumber; }
    int processId() const { return process.processId(); }
    bool running() const { return process.running(); }
    const std::string& origin() const { return originText; }
    const std::string& dbPath() const { return db; }
    const std::string& folder() const { return dir.path(); }
    // Everything the portal wrote to stderr (its log) so far.
    std::string logText() const;
    // Kills the process with SIGKILL, as a crash or power loss would; true when it was running.
    bool crash();

    // Requests from outside this namespace's helpers (the plug-in's end-to-end tests).
    // GET or POST of a JSON body; the body, and the status through status (0: no answer).
    std::string get(const std::string& path, int* status = nullptr) const;
    std::string post(const std::string& path, const std::string& json, int* status = nullptr) const;
    // How many API requests with this method and path the service has answered (development log).
    int requestsTo(const std::string& method, const std::string& path) const;
    // The newest code the development outbox holds for an address, or "".
    std::string outboxCode(const std::string& email) const;

private:
    void start();
    std::vector<std::string> options;
    testsupport::ScratchFolder dir;
    std::string db;
    testsupport::ServiceProcess process;
    unsigned short portNumber = 0;
    std::string originText;
};

struct HttpResult
{
    int status = 0;
    std::string body;
    std::string retryAfter; // the Retry-After header, if any
    boost::json::value json() const;
    std::string field(const char* key) const;
};

HttpResult http(unsigned short port, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& bearer = "",
                const std::string& contentType = "application/json");

// The value of one sample of the portal's /metrics ("name" or "name{labels}"), or -1 when it has none.
double metric(unsigned short port, const std::string& sample);
// The newest code mailed to the address, from the development outbox.
std::string lastCode(unsigned short port, const std::string& email);
// Signs in through the outbox and returns the device key.
std::string signIn(unsigned short port, const std::string& email, const std::string& computer = "Studio Mac");
// Creates a room and returns its id.
std::string createRoom(unsigned short port, const std::string& key, const std::string& name = "Show");

struct WsMessage
{
    bool binary = false;
    std::string data;
};

// A WebSocket client with its own I/O thread; messages are collected and read with time-outs.
class WsClient
{
public:
    // handshakeStatus() is 101 on success, else the HTTP status that refused the upgrade (0: no answer).
    // readDelay > 0 makes the client stall that long before reading each message (a slow listener).
    WsClient(unsigned short port, const std::string& target, const std::string& bearer = "",
             std::chrono::milliseconds readDelay = std::chrono::milliseconds(0));
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    int handshakeStatus() const { return status; }
    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);
    // Waits until everything sent so far has been written to the socket; false if that took too long.
    bool flush(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // The next message, or nullopt when none arrives in time or the connection closed.
    std::optional<WsMessage> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // The next text message whose JSON "type" is type (others are skipped).
    std::optional<std::string>
    nextOfType(const std::string& type, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Waits for the close; the code and reason the server gave (1006 and the socket's error when the
    // connection ended without a close frame), or nullopt if it did not close in time.
    std::optional<std::pair<int, std::string>>
    waitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Everything received so far that has not been taken.
    std::vector<WsMessage> drain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    int status = 0;
};

// A stream frame with a valid header and a payload that looks like the codec's.
std::string flacFrame(std::uint32_t sequence, std::uint32_t rate = 48000, std::size_t payloadBytes = 600);
std::string opusFrame(std::uint32_t sequence, std::size_t packetBytes = 120);
} // namespace portaltest
