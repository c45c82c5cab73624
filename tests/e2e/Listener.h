#pragma once

#include "link/WebSocketClient.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A listener of the reference service: connects to /listen?room=<id> and records every text and
// every stream frame it receives, in order.
class Listener
{
public:
    Listener(const std::string& origin, const std::string& room);
    ~Listener();

    bool sendText(const std::string& text);

    // Waits until the predicate holds over what has arrived; false after the time-out.
    bool waitUntil(const std::function<bool(const std::vector<std::string>& texts,
                                            const std::vector<std::vector<uint8_t>>& frames)>& done,
                   int timeoutMs);

    std::vector<std::string> texts();
    std::vector<std::vector<uint8_t>> frames();
    bool open();

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> receivedTexts;
    std::vector<std::vector<uint8_t>> receivedFrames;
    bool isOpen = false;
    std::unique_ptr<qvbrelo::WebSocketClient> socket;
};
