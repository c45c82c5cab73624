/*
 * Checks the Opus track of BreloEncoder from outside, through the frames it returns. One test
 * decodes those frames with libopus and compares the level with the input sine, so it holds even
 * where the input is resampled. The other encodes the same audio with a plain libopus encoder and
 * compares the packets byte for byte. Decoder and encoder both carry state from packet to packet,
 * so packets must be handled in stream order, the first of a frame before the second.
 */
#include "stream/BreloEncoder.h"
#include "tests/support/Reference.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <memory>

using namespace qvbrelo;
using namespace streamtest;

namespace
{
struct OpusDecoderDeleter
{
    // The decoder is allocated inside libopus, so it has to be released there and not by delete.
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

std::unique_ptr<OpusDecoder, OpusDecoderDeleter> makeDecoder()
{
    int error = 0;
    std::unique_ptr<OpusDecoder, OpusDecoderDeleter> d(opus_decoder_create(48000, 2, &error));
    EXPECT_EQ(error, OPUS_OK);
    return d;
}

// Decodes both packets of every frame; fails the test on any malformed frame.
std::vector<float> decodeAll(const Frames& frames, uint32_t firstSequence)
{
    // One decoder serves the whole run, since each packet is decoded against the state left by the
    // one before it.
    auto decoder = makeDecoder();
    std::vector<float> pcm;
    for (size_t f = 0; f < frames.size(); ++f)
    {
        const auto& m = frames[f];
        EXPECT_EQ(m[0], 2);
        EXPECT_EQ(read32(m, 1), firstSequence + f);
        EXPECT_EQ(read32(m, 5), 48000u);
        EXPECT_EQ(m[9], 2);
        const auto packets = splitOpusPayload(m);
        EXPECT_TRUE(packets.ok) << "frame " << f << " of " << m.size() << " bytes";
        for (const auto* p : {&packets.first, &packets.second})
        {
            EXPECT_GT(p->size(), 0u);
            EXPECT_LE(p->size(), 1500u);
            float out[2 * 960];
            // 960 counts samples per channel, 20 ms at 48000 Hz, so the buffer holds twice that
            // many floats. A negative result is an error code, which is why nothing is appended
            // unless n is positive.
            const int n = opus_decode_float(decoder.get(), p->data(), opus_int32(p->size()), out, 960, 0);
            EXPECT_EQ(n, 960) << "frame " << f;
            if (n > 0)
                pcm.insert(pcm.end(), out, out + 2 * n);
        }
    }
    return pcm;
}
} // namespace

TEST(BreloEncoderOpus, FramesDecodeToTwoPacketsAtTheInputLevel)
{
    for (double rate : {48000.0, 44100.0, 96000.0, 32000.0, 8000.0})
    {
        SCOPED_TRACE(rate);
        BreloEncoder encoder;
        encoder.setTrack(Track::Opus);
        ASSERT_TRUE(encoder.prepare(rate));
        const auto audio = sine(rate, size_t(2 * rate), 997.0, 0.5f);
        const auto frames = feed(encoder, audio, true);
        ASSERT_GE(frames.size(), 45u); // 50 less the resampler delay
        const auto pcm = decodeAll(frames, 1);
        // Each frame yields two packets of 960 samples in two channels, 3840 floats.
        ASSERT_EQ(pcm.size(), frames.size() * 2 * 1920);
        // Skip the codec's and resampler's start-up.
        const size_t skip = 4 * 2 * 1920;
        const double level = rms(pcm.data() + skip, pcm.size() - skip);
        // A sine of peak 0.5 has an RMS of about 0.354; half a decibel either way allows roughly 6
        // percent.
        EXPECT_NEAR(20 * std::log10(level / (0.5 / std::sqrt(2.0))), 0.0, 0.5) << level;
    }
}

// At 48000 Hz nothing is resampled, so the packets must be exactly what an Opus encoder with the
// stream's settings makes of the same audio: 256 kbit/s constant rate (640 bytes per 20 ms),
// complexity 10, general audio.
TEST(BreloEncoderOpus, PacketsMatchAnEncoderWithTheStreamSettings)
{
    BreloEncoder encoder;
    encoder.setTrack(Track::Opus);
    ASSERT_TRUE(encoder.prepare(48000));
    const auto audio = testSignal(48000, 1920 * 10);
    const auto frames = feed(encoder, audio, true);
    ASSERT_EQ(frames.size(), 10u);

    int error = 0;
    OpusEncoder* reference = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    ASSERT_EQ(error, OPUS_OK);
    opus_encoder_ctl(reference, OPUS_SET_BITRATE(256000));
    opus_encoder_ctl(reference, OPUS_SET_VBR(0));
    opus_encoder_ctl(reference, OPUS_SET_COMPLEXITY(10));
    for (size_t f = 0; f < frames.size(); ++f)
    {
        const auto packets = splitOpusPayload(frames[f]);
        ASSERT_TRUE(packets.ok);
        for (int half = 0; half < 2; ++half)
        {
            unsigned char expected[1500];
            // The offset counts stereo sample frames and is doubled for the interleaved floats:
            // frame 1, second packet starts at sample frame 2880, float 5760.
            const int n =
                opus_encode_float(reference, audio.data() + (f * 1920 + half * 960) * 2, 960, expected, 1500);
            const auto& got = half == 0 ? packets.first : packets.second;
            ASSERT_EQ(n, 640);
            EXPECT_EQ(got, std::vector<uint8_t>(expected, expected + n))
                << "frame " << f << " packet " << half;
        }
    }
    opus_encoder_destroy(reference);
}
