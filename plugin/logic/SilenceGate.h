#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace qvbrelo
{
// Learns how regularly the host hands over audio, decides when it has really stopped, and then
// says how much digital silence is due so that the stream's time axis stays continuous,
// back-dated to the moment the last real audio ended.
struct SilenceGate
{
    explicit SilenceGate(long long startMs) : lastAudioMs(startMs) {}

    // After every pass that drained at least one frame.
    void onAudio(long long nowMs, unsigned long frames);

    // After every pass that drained nothing while the encoder is prepared: silent frames to emit now.
    long long silenceDue(long long nowMs, double rate);

    std::deque<std::pair<long long, long long>> gaps; // (time of the pass, ms since the previous audio)
    long long lastAudioMs = 0;
    long long silenceStartMs = 0;
    long long silenceFrames = 0;
    uint64_t lastFrames = 0;
    bool hadAudio = false;
    bool inSilence = false;
};
} // namespace qvbrelo
