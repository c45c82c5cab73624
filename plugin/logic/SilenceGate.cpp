/*
 * Tracks the gaps between audio passes and, once a pause clearly outlasts them, counts out the
 * silent frames owed.
 */
#include "plugin/logic/SilenceGate.h"

#include <algorithm>

namespace qvbrelo
{
namespace
{
constexpr long long kGapWindowMs = 5000;
constexpr long long kMinThresholdMs = 500;
} // namespace

void SilenceGate::onAudio(long long nowMs, unsigned long frames)
{
    // The first audio after the start or after synthesised silence says nothing about the host's pace.
    if (hadAudio && !inSilence)
        gaps.emplace_back(nowMs, nowMs - lastAudioMs);
    hadAudio = true;
    inSilence = false;
    lastAudioMs = nowMs;
    lastFrames = frames;
    while (!gaps.empty() && gaps.front().first < nowMs - kGapWindowMs)
        gaps.pop_front();
}

long long SilenceGate::silenceDue(long long nowMs, double rate)
{
    if (!inSilence)
    {
        long long maxGap = 0;
        for (const auto& [at, gap] : gaps)
            if (at >= nowMs - kGapWindowMs)
                maxGap = std::max(maxGap, gap);
        // With gaps of up to 200 ms, silence starts after 800 ms; with 10 ms gaps the 500 ms floor
        // applies.
        const long long threshold = std::max(4 * maxGap, kMinThresholdMs);
        if (nowMs - lastAudioMs <= threshold)
            return 0;
        inSilence = true;
        silenceStartMs =
            lastAudioMs + static_cast<long long>(static_cast<double>(lastFrames) * 1000.0 / rate);
        silenceFrames = 0;
    }
    // Derived from the total, so rounding does not add up: silence from 1010 ms at 48000 Hz owes
    // 24480 frames by 1520 ms.
    long long due =
        static_cast<long long>(static_cast<double>(nowMs - silenceStartMs) * rate / 1000.0) - silenceFrames;
    // One second at most per call; the remainder stays owed.
    due = std::clamp(due, 0LL, static_cast<long long>(rate));
    silenceFrames += due;
    return due;
}
} // namespace qvbrelo
