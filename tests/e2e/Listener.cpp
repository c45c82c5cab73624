/*
 * Records what one room's listeners are sent. The socket's callback sorts each event, under the
 * mutex, into texts, binary frames or the open flag and then wakes waiters; test code reads the
 * same state as copies taken under that lock, or blocks in waitUntil until a predicate holds.
 */
#include "tests/e2e/Listener.h"

#include <chrono>

Listener::Listener(const std::string& origin, const std::string& room)
{
    qvbrelo::WebSocketOptions options;
    options.url = "ws" + origin.substr(4) + "/listen?room=" + room; // http → ws
    socket = std::make_unique<qvbrelo::WebSocketClient>(
        options,
        [this](qvbrelo::WebSocketClient&, const qvbrelo::WebSocketEvent& e)
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (e.type == qvbrelo::WebSocketEvent::Type::Open)
                isOpen = true;
            else if (e.type == qvbrelo::WebSocketEvent::Type::Message && e.binary)
                receivedFrames.emplace_back(e.data.begin(), e.data.end());
            else if (e.type == qvbrelo::WebSocketEvent::Type::Message)
                receivedTexts.push_back(e.data);
            else
                isOpen = false;
            changed.notify_all();
        });
    socket->start();
}

Listener::~Listener()
{
    socket->stop(1000, "bye");
}

bool Listener::sendText(const std::string& text)
{
    return socket->sendText(text);
}

bool Listener::waitUntil(const std::function<bool(const std::vector<std::string>&,
                                                  const std::vector<std::vector<uint8_t>>&)>& done,
                         int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate runs with the mutex held, so it must use its arguments: calling texts(),
    // frames() or open() from it would lock the same mutex twice.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return done(receivedTexts, receivedFrames); });
}

std::vector<std::string> Listener::texts()
{
    std::lock_guard<std::mutex> lock(mutex);
    return receivedTexts;
}

std::vector<std::vector<uint8_t>> Listener::frames()
{
    std::lock_guard<std::mutex> lock(mutex);
    return receivedFrames;
}

bool Listener::open()
{
    std::lock_guard<std::mutex> lock(mutex);
    return isOpen;
}
