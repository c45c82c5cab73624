#include "stream/BreloEncoder.h"
#include "tests/support/Reference.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qvbrelo;
using namespace streamtest;

TEST(BreloEncoderRates, StreamRateAndBlockPerInputRate)
{
    const struct
    {
        double rate;
        uint32_t streamRate;
        uint32_t block;
    } cases[] = {
        {44100, 44100, 1764},  {48000, 48000, 1920},  {88200, 44100, 1764},   {96000, 48000, 1920},
        {176400, 48000, 1920}, {192000, 48000, 1920}, {32000, 32000, 1280},   {8000, 8000, 320},
        {22050, 22050, 882},   {400, 400, 16},        {47999.5, 47999, 1919}, {384000, 48000, 1920},
    };
    for (const auto& c : cases)
    {
        BreloEncoder encoder;
        EXPECT_TRUE(encoder.prepare(c.rate)) << c.rate;
        EXPECT_TRUE(encoder.ready());
        EXPECT_EQ(encoder.streamRate(), c.streamRate) << c.rate;
        EXPECT_EQ(encoder.flacBlockFrames(), c.block) << c.rate;
    }
}

TEST(BreloEncoderRates, RefusedRatesEmitNothing)
{
    const double refused[] = {
        0.0,  -1.0, std::numeric_limits<double>::quiet_NaN(), 24.0,
        24.9, 1.0,  -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
        1e10};
    for (double rate : refused)
    {
        BreloEncoder encoder;
        ASSERT_TRUE(encoder.prepare(48000));
        EXPECT_FALSE(encoder.prepare(rate)) << rate;
        EXPECT_FALSE(encoder.ready());
        EXPECT_EQ(encoder.streamRate(), 0u);
        Frames out;
        const auto audio = testSignal(48000, 48000);
        for (bool sending : {true, false})
        {
            out = feed(encoder, audio, sending);
            EXPECT_TRUE(out.empty()) << rate;
        }
        EXPECT_EQ(encoder.flacSequence(), 0u);
        EXPECT_EQ(encoder.opusSequence(), 0u);
        // A later good prepare brings it back.
        EXPECT_TRUE(encoder.prepare(44100));
        EXPECT_EQ(feed(encoder, testSignal(44100, 1764), true).size(), 1u);
    }
}

TEST(BreloEncoderRates, NothingBeforeTheFirstPrepare)
{
    BreloEncoder encoder;
    Frames out;
    const auto audio = testSignal(48000, 4000);
    encoder.process(audio.data(), 4000, out, true);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(encoder.ready());
}

namespace
{
// Feeds `seconds` of audio in chunks and returns the frames emitted by the end of each second.
std::vector<size_t> framesBySecond(BreloEncoder& encoder, double rate, int seconds, size_t chunk)
{
    const auto audio = testSignal(rate, size_t(rate * seconds));
    const size_t perSecond = size_t(rate);
    std::vector<size_t> counts;
    size_t total = 0;
    for (int s = 0; s < seconds; ++s)
    {
        std::vector<float> second(audio.begin() + long(2 * perSecond * s),
                                  audio.begin() + long(2 * perSecond * (s + 1)));
        total += feed(encoder, second, true, chunk).size();
        counts.push_back(total);
    }
    return counts;
}
} // namespace

// 25 stream frames per second of input at every accepted rate, for both tracks, checked at every
// second of six. A resampler in the path holds back a fixed delay plus its own bursts, at most four
// blocks even from 8000 Hz; output piling up inside the resampler (at low rates a call yields more
// than twice its input) would fall further behind every second.
TEST(BreloEncoderRates, TwentyFiveFramesPerSecondOfInput)
{
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 32000.0, 22050.0, 8000.0})
    {
        for (Track track : {Track::Flac, Track::Opus})
        {
            SCOPED_TRACE(testing::Message() << rate << (track == Track::Opus ? " opus" : " flac"));
            BreloEncoder encoder;
            encoder.setTrack(track);
            ASSERT_TRUE(encoder.prepare(rate));
            const auto counts = framesBySecond(encoder, rate, 6, 1024);
            const bool resampled = track == Track::Opus ? rate != 48000 : encoder.streamRate() != rate;
            for (size_t s = 0; s < counts.size(); ++s)
            {
                const size_t expected = 25 * (s + 1);
                if (resampled)
                {
                    EXPECT_GE(counts[s], expected - 5) << "after " << s + 1 << " s";
                    EXPECT_LE(counts[s], expected) << "after " << s + 1 << " s";
                }
                else
                    EXPECT_EQ(counts[s], expected) << "after " << s + 1 << " s";
            }
            // Sent frames and both counters agree; the idle track kept pace as well.
            const uint32_t sent = track == Track::Opus ? encoder.opusSequence() : encoder.flacSequence();
            const uint32_t idle = track == Track::Opus ? encoder.flacSequence() : encoder.opusSequence();
            EXPECT_EQ(sent, counts.back());
            EXPECT_GE(idle, 145u);
            EXPECT_LE(idle, 150u);
        }
    }
}

TEST(BreloEncoderRates, LowRatesKeepPaceWithSmallAndLargeChunks)
{
    // One-frame and 4096-frame calls from low rates: the Opus path, upsampled up to six times,
    // never falls more than the resampler's own delay behind.
    for (double rate : {8000.0, 22050.0})
    {
        for (size_t chunk : {size_t(1), size_t(4096)})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz in chunks of " << chunk);
            BreloEncoder encoder;
            encoder.setTrack(Track::Opus);
            ASSERT_TRUE(encoder.prepare(rate));
            const auto counts = framesBySecond(encoder, rate, 5, chunk);
            for (size_t s = 0; s < counts.size(); ++s)
            {
                EXPECT_GE(counts[s], 25 * (s + 1) - 5) << "after " << s + 1 << " s";
                EXPECT_LE(counts[s], 25 * (s + 1)) << "after " << s + 1 << " s";
            }
        }
    }
}
