#pragma once

#include "link/ChatQueue.h"
#include "link/LinkPolicy.h"
#include "link/WebSocketClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One broadcast's connection to the portal's ingest endpoint: connects on its own thread, greets every
// connection with the hello text, reconnects with a capped backoff and stops for good on a final refusal.
// The four mutexes are never held together, and none is held across network I/O.
class BreloLink
{
public:
    // Readable from any thread without a lock.
    std::atomic<std::int32_t> state{static_cast<std::int32_t>(LinkState::Idle)};
    qvbrelo::ChatQueue chat;
    std::atomic<std::int32_t> listeners{0};
    std::atomic<std::int32_t> flacListeners{-1};
    std::atomic<std::int32_t> opusListeners{-1};

    // `state` read as a LinkState; any thread.
    LinkState currentState() const { return linkStateFrom(state.load()); }

    explicit BreloLink(qvbrelo::LinkSettings settings = {});
    ~BreloLink();
    BreloLink(const BreloLink&) = delete;
    BreloLink& operator=(const BreloLink&) = delete;

    // The ws/wss origin of the portal: QVBRELO_BASE when set and not empty, else the built-in default.
    static std::string socketRoot();

    // (Re)starts the link for a room; returns at once, connecting happens on the link thread.
    void start(const std::string& room, const std::string& key, const std::string& hello);
    // Asks the thread to end without waiting for it.
    void requestStop();
    // Ends the thread, joins it, and leaves the link Idle.
    void stop();
    // True when the full time passed without a stop request.
    bool waitFor(long long ms);
    // The link thread's body.
    void supervise(std::string url, std::string key);

    // The text that greets every later connection; sent at once when connected. A connection that opens
    // meanwhile ends up with the latest text.
    void rehello(const std::string& hello);
    // One text message; false unless connected and handed to the socket.
    bool sendChat(const std::string& text);
    // One binary stream frame; dropped silently unless connected with room in the outgoing buffer.
    void send(std::vector<std::uint8_t>&& frame);

    static constexpr std::size_t maxBufferedBytes = 262144;

private:
    void handle(qvbrelo::WebSocketClient& socket, const qvbrelo::WebSocketEvent& event);
    void publish(LinkState s) { state.exchange(static_cast<std::int32_t>(s)); }
    bool isConnected() const { return currentState() == LinkState::Connected; }

    const qvbrelo::LinkSettings settings; // read-only after construction; any thread

    std::mutex helloMutex;
    std::string hello;
    std::mutex socketMutex;
    std::unique_ptr<qvbrelo::WebSocketClient> socket;
    std::mutex controlMutex;
    std::condition_variable wake;
    bool stopRequested = false;
    bool closed = false;
    bool ended = false;
    std::uint32_t closeCode = 0;
    std::int32_t httpStatus = 0;
    std::int64_t connectedAtMs = 0;
    std::thread thread;
};
