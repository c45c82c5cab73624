#pragma once
// What making a room's Opus from its lossless track costs the thread that does it.
#include <cstddef>

namespace benchservice
{
struct TranscodeCost
{
    double hostRate = 0;
    std::size_t frames = 0;  // 40 ms lossless frames pushed
    double cpuPerSecond = 0; // CPU seconds per second of audio (a share of one core)
    double meanFrameMs = 0;  // per lossless frame: how long the thread is held
    double maxFrameMs = 0;
    double startMs = 0; // making the codecs and the first frame's resampler, when a listener first asks
};

// Encodes `seconds` of music-like audio as a studio would, then times the transcoder over its frames.
TranscodeCost measureTranscode(double hostRate, double seconds);
} // namespace benchservice
