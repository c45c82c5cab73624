#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace linktest
{

// One WebSocket frame as it came off the wire.
struct WireFrame
{
    bool fin = false;
    int opcode = 0;
    std::string payload; // unmasked
};

// A WebSocket server on 127.0.0.1 (port chosen by the system) that does the upgrade by hand and then
// logs every frame of the first connection exactly as framed, answering a close frame with one.
class RawFrameServer
{
public:
    RawFrameServer();
    ~RawFrameServer();
    RawFrameServer(const RawFrameServer&) = delete;
    RawFrameServer& operator=(const RawFrameServer&) = delete;

    unsigned short port() const;
    std::vector<WireFrame> frames() const;
    // Waits until the predicate holds for the frames, at most timeout; true if it held.
    bool waitUntil(const std::function<bool(const std::vector<WireFrame>&)>& predicate,
                   std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace linktest
