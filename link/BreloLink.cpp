/*
 * Runs one connection as a loop on its own thread: build a socket, wait until it closes or a stop
 * is requested, then finish, or back off and try again. Socket events arrive in handle, which
 * records how the connection ended and signals wake; supervise copies that record and lets
 * finalStateFor choose between a final state and a retry. start and stop join the thread before
 * resetting the published values, so an old run cannot overwrite them.
 */
#include "link/BreloLink.h"

#include "link/BearerKey.h"
#include "link/CloseCodes.h"
#include "link/IngestUrl.h"
#include "link/ListenerCounts.h"
#include "link/PortalBase.h"

#include <chrono>
#include <cstdlib>

#ifndef QVBRELO_DEFAULT_BASE
#error "QVBRELO_DEFAULT_BASE must name the portal's default base URL"
#endif

namespace
{
// Steady rather than wall time, so a change to the system clock cannot distort the uptime that
// resetsBackoff measures.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

BreloLink::BreloLink(qvbrelo::LinkSettings tuning) : settings(std::move(tuning)) {}

BreloLink::~BreloLink()
{
    stop();
}

std::string BreloLink::socketRoot()
{
    return qvbrelo::socketRootFor(qvbrelo::currentPortalBase(QVBRELO_DEFAULT_BASE).url);
}

void BreloLink::start(const std::string& room, const std::string& key, const std::string& helloText)
{
    {
        std::lock_guard lock(controlMutex);
        stopRequested = true;
    }
    wake.notify_all();
    // The old run must be gone before stopRequested is cleared below, or it could miss the request
    // and go on beside the new one. No mutex guards thread, so start and stop must not overlap.
    if (thread.joinable())
        thread.join();
    publish(LinkState::Idle);
    listeners.exchange(0);
    {
        std::lock_guard lock(helloMutex);
        hello = helloText;
    }
    {
        std::lock_guard lock(controlMutex);
        stopRequested = false;
    }
    publish(LinkState::Connecting);
    // The URL is fixed here for every reconnect of this run; a changed portal base takes effect at
    // the next start.
    thread = std::thread(&BreloLink::supervise, this, qvbrelo::ingestUrl(socketRoot(), room), key);
}

void BreloLink::requestStop()
{
    {
        std::lock_guard lock(controlMutex);
        stopRequested = true;
    }
    wake.notify_all();
}

void BreloLink::stop()
{
    requestStop();
    if (thread.joinable())
        thread.join();
    publish(LinkState::Idle);
    listeners.exchange(0);
}

bool BreloLink::waitFor(long long ms)
{
    std::unique_lock lock(controlMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    wake.wait_until(lock, deadline, [this] { return stopRequested; });
    return !stopRequested;
}

void BreloLink::supervise(std::string url, std::string key)
{
    for (int attempt = 0;; ++attempt)
    {
        {
            std::lock_guard lock(controlMutex);
            if (stopRequested)
                return;
            // Left set from the previous connection, closed would end the wait below at once and
            // the new socket would be dropped.
            closed = false;
            ended = false;
            closeCode = 0;
            httpStatus = 0;
            connectedAtMs = 0;
        }
        flacListeners.exchange(-1);
        opusListeners.exchange(-1);

        qvbrelo::WebSocketOptions options;
        options.url = url;
        options.headers = {{"Authorization", "Bearer " + qvbrelo::bearerKey(key)}};
        options.pingInterval = settings.pingInterval;
        options.handshakeTimeout = settings.handshakeTimeout;
        options.maxMessageBytes = qvbrelo::maxInboundMessageBytes;
        options.extraCaFile = qvbrelo::currentPortalCa();
        auto fresh = std::make_unique<qvbrelo::WebSocketClient>(
            std::move(options),
            [this](qvbrelo::WebSocketClient& s, const qvbrelo::WebSocketEvent& e) { handle(s, e); });
        // The socket is stored before it starts, so senders find it once Connected is published.
        // The raw pointer stays valid without the lock because only this thread takes the socket
        // out again.
        qvbrelo::WebSocketClient* current = fresh.get();
        {
            std::lock_guard lock(socketMutex);
            socket = std::move(fresh);
        }
        current->start();

        qvbrelo::ConnectionEnd end;
        std::int64_t openedAt = 0;
        {
            std::unique_lock lock(controlMutex);
            wake.wait(lock, [this] { return closed || stopRequested; });
            end = {.ended = ended, .closeCode = closeCode, .httpStatus = httpStatus};
            openedAt = connectedAtMs;
        }

        std::unique_ptr<qvbrelo::WebSocketClient> finished;
        {
            // Taken out under the lock but stopped after it, so senders find no socket instead of
            // waiting for the shutdown.
            std::lock_guard lock(socketMutex);
            finished = std::move(socket);
        }
        finished->stop(1000, "Normal closure");
        finished.reset();

        listeners.exchange(0);
        flacListeners.exchange(-1);
        opusListeners.exchange(-1);

        {
            std::lock_guard lock(controlMutex);
            if (stopRequested)
                return;
        }
        if (const auto final = qvbrelo::finalStateFor(end))
        {
            publish(*final);
            return;
        }
        // After 10 s or more of uptime the next wait is 1000 ms again; the loop then counts on to
        // 1, so a failure right after that waits 2000 ms.
        if (qvbrelo::resetsBackoff(openedAt, nowMs()))
            attempt = 0;
        publish(LinkState::Connecting);
        if (!waitFor(qvbrelo::reconnectDelayMs(attempt)))
            return;
    }
}

void BreloLink::rehello(const std::string& text)
{
    {
        std::lock_guard lock(helloMutex);
        hello = text;
    }
    std::lock_guard lock(socketMutex);
    // The text is stored before this test, and handle publishes Connected before it compares
    // hello, so a change made during opening is sent by at least one of them.
    if (socket && isConnected())
        socket->sendText(text);
}

bool BreloLink::sendChat(const std::string& text)
{
    std::lock_guard lock(socketMutex);
    // Both tests are needed: after a drop the state still reads Connected for a moment although
    // supervise has already taken the socket out.
    if (!isConnected() || !socket)
        return false;
    return socket->sendText(text);
}

void BreloLink::send(std::vector<std::uint8_t>&& frame)
{
    std::lock_guard lock(socketMutex);
    // Tested before the frame is added, so exactly 262144 waiting bytes still admit one more.
    if (!isConnected() || !socket || socket->bufferedAmount() > maxBufferedBytes)
        return;
    socket->sendBinary(std::string(frame.begin(), frame.end()));
}

void BreloLink::handle(qvbrelo::WebSocketClient& s, const qvbrelo::WebSocketEvent& event)
{
    using Type = qvbrelo::WebSocketEvent::Type;
    switch (event.type)
    {
    case Type::Open:
    {
        std::string greeting;
        {
            std::lock_guard lock(helloMutex);
            greeting = hello;
        }
        s.sendText(greeting);
        if (settings.openingPause)
            settings.openingPause();
        {
            std::lock_guard lock(controlMutex);
            connectedAtMs = nowMs();
        }
        publish(LinkState::Connected);
        // A rehello before Connected showed stored its text without sending it. Sending under
        // helloMutex keeps this behind any later rehello, which sends only after storing.
        {
            std::lock_guard lock(helloMutex);
            if (hello != greeting)
                s.sendText(hello);
        }
        break;
    }
    case Type::Close:
    case Type::Error:
    {
        {
            std::lock_guard lock(controlMutex);
            // The first report wins: a Close that follows an Error does not replace the recorded
            // HTTP status.
            if (closed)
                break;
            closed = true;
            const bool isClose = event.type == Type::Close;
            closeCode = isClose ? event.closeCode : 0;
            // Code 1000 alone is not final: with the reason "ended" it leads to Ended, with
            // another reason the link retries.
            ended = isClose && event.closeCode == qvbrelo::closing::ended.code &&
                    event.reason == qvbrelo::closing::ended.reason;
            httpStatus = isClose ? 0 : event.httpStatus;
        }
        wake.notify_all();
        break;
    }
    case Type::Message:
    {
        if (event.binary)
            break;
        qvbrelo::ListenerCounts counts;
        if (qvbrelo::parseListeners(event.data, counts))
        {
            flacListeners.exchange(counts.flac);
            opusListeners.exchange(counts.opus);
            listeners.exchange(counts.n);
        }
        else
            chat.push(event.data);
        break;
    }
    }
}
