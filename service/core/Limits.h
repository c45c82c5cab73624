#pragma once
// Every bound the portal puts on its peers, in one place, each with the reason for its value.
#include <cstddef>
#include <cstdint>

namespace breloportal
{
// Events allowed per second on average, and how many may come at once.
struct Rate
{
    double perSecond = 1;
    double burst = 1;
};

struct ServiceLimits
{
    // Listener sockets carry only chat lines (500 characters, at most 2 KB as UTF-8) and track picks.
    std::size_t listenerMessageBytes = 4096;
    // Studio sockets carry 40 ms frames (at most 64 KB) and short texts; the rest is refused with 1009.
    std::size_t ingestMessageBytes = 1024 * 1024;

    // A studio sends one 40 ms frame per track, 25 a second each, for at most two tracks: twice that
    // leaves room for jitter, and the burst (4 s of frames) for a plug-in catching up after a stall.
    Rate ingestFrames{100, 200};
    // Bytes as if every frame were the largest legal one (64 KB) at that frame rate.
    Rate ingestBytes{100.0 * 65536, 200.0 * 65536};

    // Count messages to a studio: the latest value, at most five a second, never queued behind others.
    std::int64_t countsGapMs = 200;

    // Everything a listener may send: a person types and clicks far slower than this.
    Rate listenerMessages{10, 20};
    // All listeners behind one address together (a household, an office behind one router).
    Rate addressMessages{40, 80};
    // Each pick recounts the room and may change the studio's encoding.
    Rate trackPicks{2, 6};
    // One line a second from a listener, as the page lets a person type them.
    Rate chatPerListener{1, 1};
    Rate chatPerAddress{3, 6};
    // What a studio can read while it broadcasts; more would only scroll past unread.
    Rate chatPerRoom{5, 10};

    // A listener's kernel send buffer: a few frames, so a listener that never reads holds little memory.
    int listenerSendBuffer = 64 * 1024;
    // A listener whose socket takes no bytes for this long is let go (its frames were dropped long before).
    std::int64_t writeStallMs = 10000;
    // Frames queued for one listener before new ones are dropped: about two seconds of 40 ms frames.
    std::size_t queuedFrames = 50;
    // Texts queued for one listener before it is let go as too slow.
    std::size_t queuedMessages = 400;

    // Open connections from one client address (HTTP and WebSocket together).
    std::size_t connectionsPerAddress = 64;
    // Pause of the accept loop when the process is out of descriptors, doubling up to the maximum.
    std::int64_t acceptPauseMs = 50;
    std::int64_t acceptPauseMaxMs = 1000;
};
} // namespace breloportal
