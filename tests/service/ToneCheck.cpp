#include "tests/service/ToneCheck.h"

#include "stream/BreloEncoder.h"
#include "tests/support/Reference.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <opus.h>

namespace tonecheck
{
std::uint32_t seqOf(const std::string& frame)
{
    return streamtest::read32(std::vector<std::uint8_t>(frame.begin(), frame.end()), 1);
}

std::vector<std::string> flacTone(double rate, double seconds)
{
    qvbrelo::BreloEncoder encoder;
    EXPECT_TRUE(encoder.prepare(rate));
    const auto audio =
        streamtest::sine(rate, static_cast<std::size_t>(rate * seconds), toneHz, toneAmplitude);
    std::vector<std::string> out;
    for (const auto& f : streamtest::feed(encoder, audio, true))
        out.emplace_back(f.begin(), f.end());
    return out;
}

Heard listen(const std::vector<std::string>& frames)
{
    Heard h;
    int err = 0;
    auto* dec = opus_decoder_create(48000, 2, &err);
    EXPECT_EQ(err, OPUS_OK);
    std::vector<float> left;
    std::vector<float> pcm(2 * 960);
    for (const auto& f : frames)
    {
        ++h.frames;
        const std::vector<std::uint8_t> bytes(f.begin(), f.end());
        const auto packets = streamtest::splitOpusPayload(bytes);
        if (bytes.size() < 10 || bytes[0] != 2 || streamtest::read32(bytes, 5) != 48000 || bytes[9] != 2 ||
            !packets.ok)
        {
            ++h.badFrames;
            continue;
        }
        for (const auto* p : {&packets.first, &packets.second})
        {
            const int n =
                opus_decode_float(dec, p->data(), static_cast<opus_int32>(p->size()), pcm.data(), 960, 0);
            if (n != 960)
            {
                ++h.badFrames;
                continue;
            }
            for (int i = 0; i < n; ++i)
                left.push_back(pcm[2 * static_cast<std::size_t>(i)]);
        }
    }
    opus_decoder_destroy(dec);
    // The codec's and the resampler's start-up lie in the first frames.
    const std::size_t skip = 4 * 1920;
    if (left.size() <= skip + 4800)
        return h;
    const std::size_t n = left.size() - skip;
    double power = 0, re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double s = left[skip + i];
        power += s * s;
        const double w = 2 * std::numbers::pi * toneHz * double(i) / 48000.0;
        re += s * std::cos(w);
        im += s * std::sin(w);
    }
    h.level = std::sqrt(power / double(n));
    // A pure tone of amplitude a has power a²/2 and a correlation magnitude of a·n/2.
    const double toneAmp = 2 * std::hypot(re, im) / double(n);
    h.toneShare = power > 0 ? (toneAmp * toneAmp / 2) / (power / double(n)) : 0;
    return h;
}

void expectTone(const Heard& h)
{
    EXPECT_EQ(h.badFrames, 0u);
    EXPECT_NEAR(h.level, toneAmplitude / std::sqrt(2.0), 0.05);
    EXPECT_GT(h.toneShare, 0.97);
}
} // namespace tonecheck
