// When the host stops handing over audio, silence is synthesised from the moment the audio ended.
#include "plugin/logic/SilenceGate.h"

#include <gtest/gtest.h>

#include <cmath>

using qvbrelo::SilenceGate;

namespace
{
// Audio arriving like a host with a fixed block size would deliver it; returns the last pass time.
long long play(SilenceGate& gate, long long from, long long untilMs, double rate, int block)
{
    const double period = block * 1000.0 / rate;
    long long last = from;
    for (int n = 1;; ++n)
    {
        const auto t = from + static_cast<long long>(std::llround(n * period));
        if (t > untilMs)
            break;
        gate.onAudio(t, static_cast<unsigned long>(block));
        last = t;
    }
    return last;
}

// The first time silence comes, between after and before (inclusive), polled every 5 ms.
long long firstSilence(SilenceGate& gate, long long after, long long before, double rate, long long& frames)
{
    for (long long t = after; t <= before; t += 1)
        if ((frames = gate.silenceDue(t, rate)) > 0)
            return t;
    return -1;
}
} // namespace

TEST(SilenceGate, StartingWithNoAudioWaitsHalfASecondThenCoversItAll)
{
    SilenceGate gate(1000);
    EXPECT_EQ(gate.silenceDue(1499, 48000), 0);
    EXPECT_EQ(gate.silenceDue(1500, 48000), 0);
    EXPECT_EQ(gate.silenceDue(1501, 48000), 501 * 48);
    EXPECT_EQ(gate.silenceDue(1506, 48000), 5 * 48);
    EXPECT_EQ(gate.silenceDue(1506, 48000), 0);
}

TEST(SilenceGate, HostPacesSetTheThreshold)
{
    struct Case
    {
        const char* what;
        double rate;
        int block;
        long long thresholdAtLeast, thresholdAtMost;
    };
    const Case cases[] = {
        {"512 samples at 48000 Hz: passes ~10.7 ms apart keep the 500 ms floor", 48000, 512, 500, 500},
        {"8192 samples at 44100 Hz: blocks ~186 ms apart raise it to ~4 gaps", 44100, 8192, 740, 750},
    };
    for (const auto& c : cases)
    {
        SilenceGate gate(0);
        const long long last = play(gate, 0, 3000, c.rate, c.block);
        long long frames = 0;
        const long long t = firstSilence(gate, last + 1, last + 2000, c.rate, frames);
        ASSERT_GT(t, 0) << c.what;
        EXPECT_GE(t - last, c.thresholdAtLeast + 1) << c.what;
        EXPECT_LE(t - last, c.thresholdAtMost + 1) << c.what;
        // Back-dated to the end of the last block drained, not to the moment the stop was noticed.
        const long long blockMs = static_cast<long long>(c.block * 1000.0 / c.rate);
        EXPECT_EQ(frames, static_cast<long long>(static_cast<double>(t - last - blockMs) * c.rate / 1000.0)) << c.what;
    }
}

TEST(SilenceGate, PausesBetweenLargeBlocksNeverCountAsAStop)
{
    SilenceGate gate(0);
    long long t = 0;
    for (int i = 1; i <= 40; ++i)
    {
        // Between two blocks 186 ms apart the thread polls every 5 ms and must hear nothing due.
        for (long long poll = t + 5; poll < t + 186; poll += 5)
            ASSERT_EQ(gate.silenceDue(poll, 44100), 0) << "block " << i;
        t += 186;
        gate.onAudio(t, 8192);
    }
}

TEST(SilenceGate, GapsOlderThanFiveSecondsNoLongerCount)
{
    SilenceGate gate(0);
    long long t = 0;
    for (int i = 0; i < 5; ++i)
        gate.onAudio(t += 400, 8192);        // a burst of long gaps
    t = play(gate, t, t + 5200, 48000, 512); // then over 5 s of regular audio
    long long frames = 0;
    EXPECT_EQ(firstSilence(gate, t + 1, t + 3000, 48000, frames), t + 501);
}

TEST(SilenceGate, AudioReturningStopsSilenceAndRecordsNoGap)
{
    SilenceGate gate(0);
    gate.onAudio(10, 480);
    EXPECT_GT(gate.silenceDue(600, 48000), 0);
    EXPECT_TRUE(gate.inSilence);
    const auto gapsBefore = gate.gaps.size();
    gate.onAudio(5000, 480);
    EXPECT_FALSE(gate.inSilence);
    EXPECT_EQ(gate.gaps.size(), gapsBefore) << "the gap across the silence says nothing about the host";
    EXPECT_EQ(gate.silenceDue(5005, 48000), 0);
    gate.onAudio(5010, 480);
    ASSERT_FALSE(gate.gaps.empty());
    EXPECT_EQ(gate.gaps.back().second, 10);
}

TEST(SilenceGate, CatchesUpAtMostOneSecondPerPass)
{
    SilenceGate gate(0);
    gate.onAudio(0, 0);
    EXPECT_EQ(gate.silenceDue(3000, 48000), 48000);
    EXPECT_EQ(gate.silenceDue(3005, 48000), 48000);
    EXPECT_EQ(gate.silenceDue(3010, 48000), 48000);
    EXPECT_EQ(gate.silenceDue(3015, 48000), 3015 * 48 - 3 * 48000);
    EXPECT_EQ(gate.silenceDue(3020, 48000), 5 * 48);
}
