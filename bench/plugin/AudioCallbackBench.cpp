// The audio callback (meter + capture, on air) against a plain loop that reads every sample and
// copies the block into a ring of the same size. Prints the ratio; the target is at most 2x.
// Then digital silence against music through the same callback: once the meter envelopes have
// decayed for seconds, silence must cost no more than music (target at most 1.1x).
#include "tests/support/ProcessorAccess.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace
{
constexpr int kBlock = 512;
constexpr int kBlocks = 20000;
constexpr int kTrials = 7;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename Fn> double nsPerBlock(Fn&& fn)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocks; ++i)
        fn();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlocks;
}

// Median ns per block of each of two loops, measured in turns so that both see the same machine.
template <typename A, typename B> std::pair<double, double> medianInTurns(A&& a, B&& b)
{
    std::vector<double> first, second;
    for (int t = 0; t < kTrials; ++t)
    {
        first.push_back(nsPerBlock(a));
        second.push_back(nsPerBlock(b));
    }
    return {median(first), median(second)};
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;

    juce::AudioBuffer<float> music(2, kBlock);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBlock; ++i)
            music.setSample(c, i,
                            0.8f * std::sin(static_cast<float>(i) * 0.0131f * static_cast<float>(c + 1)));
    juce::AudioBuffer<float> silence(2, kBlock);
    silence.clear();
    juce::AudioBuffer<float> buffer(music);
    juce::MidiBuffer midi;

    BreloProcessor processor;
    processor.prepareToPlay(48000.0, kBlock);
    BreloProcessorTestAccess access(processor);
    access.setOnAir(true);

    // The baseline: read every sample, copy the block into a ring of the same size.
    std::vector<float> ring(2 * 131072, 0.0f);
    uint64_t write = 0;
    float sink = 0.0f;
    auto baseline = [&]
    {
        const float* l = buffer.getReadPointer(0);
        const float* r = buffer.getReadPointer(1);
        float peak = 0.0f;
        for (int j = 0; j < kBlock; ++j)
        {
            const uint64_t slot = (write + static_cast<uint64_t>(j)) & 131071u;
            ring[2 * slot] = l[j];
            ring[2 * slot + 1] = r[j];
            peak = std::max(peak, std::abs(l[j]) + std::abs(r[j]));
        }
        write += kBlock;
        sink += peak;
    };
    // The encode thread keeps up, so every block is captured.
    auto callbackOn = [&](juce::AudioBuffer<float>& input)
    {
        return [&]
        {
            processor.processBlock(input, midi);
            access.consume(kBlock);
        };
    };

    const auto [b, a] = medianInTurns(baseline, callbackOn(buffer));
    std::printf("audio callback, 512 stereo frames at 48000 Hz, on air\n");
    std::printf("  processBlock (meter + capture): %8.1f ns/block\n", a);
    std::printf("  plain read + ring copy        : %8.1f ns/block\n", b);
    std::printf("  ratio                         : %8.2fx (target <= 2.00x)%s\n", a / b, sink < 0 ? " " : "");

    // Music and silence in turns: each silent run starts right after music, and its 20000 blocks
    // (213 s of audio) take the envelopes from the music's level down to nothing and keep them there.
    const auto [m, q] = medianInTurns(callbackOn(music), callbackOn(silence));
    std::printf("audio callback, music against digital silence\n");
    std::printf("  processBlock, music           : %8.1f ns/block\n", m);
    std::printf("  processBlock, silence         : %8.1f ns/block\n", q);
    std::printf("  ratio                         : %8.2fx (target <= 1.10x)\n", q / m);
    return 0;
}
