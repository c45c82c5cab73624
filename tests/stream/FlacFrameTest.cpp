#include "stream/BreloEncoder.h"
#include "stream/FlacFrameEncoder.h"
#include "tests/support/Reference.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qvbrelo;
using namespace streamtest;

namespace
{
void expectFlacHeader(const std::vector<uint8_t>& m, uint32_t sequence, uint32_t rate)
{
    ASSERT_GT(m.size(), 10u + 6u);
    EXPECT_EQ(m[0], 3);
    EXPECT_EQ(read32(m, 1), sequence);
    EXPECT_EQ(read32(m, 5), rate);
    EXPECT_EQ(m[9], 2);
    // A bare frame: sync code with the fixed-block-size bit, and frame number 0 (one UTF-8 byte).
    EXPECT_EQ(m[10], 0xFF);
    EXPECT_EQ(m[11], 0xF8);
    EXPECT_EQ(m[14], 0x00);
}
} // namespace

TEST(FlacFrameEncoder, RefusesEmptyBlocksAndLeavesOutputAlone)
{
    FlacFrameEncoder flac;
    const std::vector<int16_t> pcm(2 * 1920, 100);
    const FlacFrameEncoder::Options options{5, 0, true};
    const std::vector<uint8_t> before{1, 2, 3};
    std::vector<uint8_t> out = before;
    EXPECT_FALSE(flac.encode(pcm.data(), 0, 2, 48000, out, options));
    EXPECT_FALSE(flac.encode(pcm.data(), 1920, 0, 48000, out, options));
    EXPECT_EQ(out, before);
    // The handle is still usable after refusals.
    EXPECT_TRUE(flac.encode(pcm.data(), 1920, 2, 48000, out, options));
    EXPECT_GT(out.size(), before.size());
}

TEST(FlacFrameEncoder, AppendsOneDecodableFrameAfterWhatIsThere)
{
    FlacFrameEncoder flac;
    std::vector<int16_t> pcm(2 * 1764);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t((int(i * 7919) % 65536) - 32768); // full-scale, hard to predict
    std::vector<uint8_t> out{9, 9};
    for (int block = 0; block < 3; ++block) // the handle is re-initialised per block
    {
        out.resize(2);
        ASSERT_TRUE(flac.encode(pcm.data(), 1764, 2, 44100, out, {5, 0, true}));
        EXPECT_EQ(out[0], 9);
        const auto decoded = decodeFlacFrame(out.data() + 2, out.size() - 2, 1764, 44100);
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.firstSample, 0u);
        EXPECT_EQ(decoded.interleaved, pcm);
    }
}

// Every FLAC frame decodes to exactly the dithered 16-bit samples of the input, with the block
// size and rate of the stream rate in its own header and frame number 0. Rates at or below 48000
// reach the FLAC track without resampling, so the expected samples follow from the input alone.
TEST(BreloEncoderFlac, FramesDecodeToTheDitheredInput)
{
    for (double rate : {44100.0, 48000.0, 32000.0, 8000.0, 400.0})
    {
        SCOPED_TRACE(rate);
        BreloEncoder encoder;
        ASSERT_TRUE(encoder.prepare(rate));
        const uint32_t block = uint32_t(rate) / 25;
        // Uneven chunks exercise the pending buffer.
        const auto audio = testSignal(rate, block * 12 + block / 2, 0.9f);
        const auto frames = feed(encoder, audio, true, 777);
        ASSERT_EQ(frames.size(), 12u);
        ReferenceDither reference;
        for (size_t f = 0; f < frames.size(); ++f)
        {
            expectFlacHeader(frames[f], uint32_t(f + 1), uint32_t(rate));
            const auto decoded =
                decodeFlacFrame(frames[f].data() + 10, frames[f].size() - 10, block, uint32_t(rate));
            ASSERT_TRUE(decoded.ok) << f;
            EXPECT_EQ(decoded.blocksize, block);
            EXPECT_EQ(decoded.sampleRate, uint32_t(rate));
            EXPECT_EQ(decoded.channels, 2u);
            EXPECT_EQ(decoded.bitsPerSample, 16u);
            EXPECT_EQ(decoded.firstSample, 0u);
            std::vector<int16_t> expected(2 * block);
            for (size_t i = 0; i < expected.size(); ++i)
                expected[i] = reference(audio[f * 2 * block + i]);
            ASSERT_EQ(decoded.interleaved, expected) << "frame " << f;
        }
    }
}

TEST(BreloEncoderFlac, DitherRunsOnAcrossPrepares)
{
    BreloEncoder encoder;
    ASSERT_TRUE(encoder.prepare(48000));
    const auto first = testSignal(48000, 1920 * 2);
    ASSERT_EQ(feed(encoder, first, true).size(), 2u);
    ASSERT_TRUE(encoder.prepare(48000));
    const auto second = testSignal(48000, 1920);
    const auto frames = feed(encoder, second, true);
    ASSERT_EQ(frames.size(), 1u);
    expectFlacHeader(frames[0], 1, 48000);

    ReferenceDither reference;
    for (float s : first)
        reference(s);
    const auto decoded = decodeFlacFrame(frames[0].data() + 10, frames[0].size() - 10, 1920, 48000);
    ASSERT_TRUE(decoded.ok);
    std::vector<int16_t> expected;
    for (float s : second)
        expected.push_back(reference(s));
    EXPECT_EQ(decoded.interleaved, expected);
}

TEST(BreloEncoderFlac, FreshEncodersProduceTheSameBytes)
{
    const auto audio = testSignal(44100, 44100);
    BreloEncoder a;
    BreloEncoder b;
    ASSERT_TRUE(a.prepare(44100));
    ASSERT_TRUE(b.prepare(44100));
    const auto fa = feed(a, audio, true, 1024);
    const auto fb = feed(b, audio, true, 333);
    ASSERT_EQ(fa.size(), 25u);
    EXPECT_EQ(fa, fb);
}

// Above 48000 Hz the FLAC track is resampled: every frame still decodes at the stream rate, and the
// level of a steady tone survives the trip.
TEST(BreloEncoderFlac, ResampledRatesDecodeAtTheStreamRate)
{
    const struct
    {
        double rate;
        uint32_t streamRate;
    } cases[] = {{88200, 44100}, {96000, 48000}, {176400, 48000}, {192000, 48000}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        BreloEncoder encoder;
        ASSERT_TRUE(encoder.prepare(c.rate));
        EXPECT_EQ(encoder.streamRate(), c.streamRate);
        const auto audio = sine(c.rate, size_t(c.rate), 1000.0, 0.5f);
        const auto frames = feed(encoder, audio, true);
        ASSERT_GE(frames.size(), 24u);
        const uint32_t block = c.streamRate / 25;
        std::vector<float> tail;
        for (size_t f = 0; f < frames.size(); ++f)
        {
            expectFlacHeader(frames[f], uint32_t(f + 1), c.streamRate);
            const auto decoded =
                decodeFlacFrame(frames[f].data() + 10, frames[f].size() - 10, block, c.streamRate);
            ASSERT_TRUE(decoded.ok) << f;
            EXPECT_EQ(decoded.blocksize, block);
            EXPECT_EQ(decoded.sampleRate, c.streamRate);
            if (f >= 2)
                for (int16_t s : decoded.interleaved)
                    tail.push_back(float(s) / 32768.0f);
        }
        EXPECT_NEAR(rms(tail.data(), tail.size()), 0.5 / std::sqrt(2.0), 0.01);
    }
}
