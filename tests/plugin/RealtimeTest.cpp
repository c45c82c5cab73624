// The host's audio thread must never allocate, free or lock inside processBlock.
#include "tests/plugin/RealtimeGuard.h"
#include "tests/support/ProcessorAccess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

TEST(Realtime, TheGuardSeesAllocationsFreesAndLocks)
{
    // Without this the zero counts below would prove nothing.
    std::mutex m;
    RealtimeCounts seen;
    {
        RealtimeGuard guard;
        auto* volatile p = new int(7);
        delete p;
        {
            std::lock_guard<std::mutex> lock(m);
        }
        seen = guard.counts();
    }
    EXPECT_GE(seen.allocations, 1);
    EXPECT_GE(seen.frees, 1);
    EXPECT_GE(seen.locks, 1);
}

TEST(Realtime, ProcessBlockNeitherAllocatesNorLocks)
{
    for (int channels : {1, 2})
    {
        BreloProcessor p;
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(set);
        ASSERT_TRUE(p.setBusesLayout(layout));
        p.prepareToPlay(48000, 4096);
        BreloProcessorTestAccess access(p);
        access.setOnAir(true);

        // Buffers are made before the audio thread starts, as a host does.
        std::vector<juce::AudioBuffer<float>> blocks;
        for (int size : {1, 17, 240, 512, 1000, 4096})
        {
            juce::AudioBuffer<float> b(channels, size);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < size; ++i)
                    b.setSample(c, i, std::sin(static_cast<float>(i) * 0.03f) * (c ? 0.5f : 1.0f));
            blocks.push_back(std::move(b));
        }
        juce::MidiBuffer midi;

        RealtimeCounts seen;
        std::thread audio(
            [&]
            {
                RealtimeGuard guard;
                // Enough blocks to fill the ring and commit many meter windows, on and off air.
                for (int round = 0; round < 60; ++round)
                    for (auto& b : blocks)
                    {
                        p.processBlock(b, midi);
                        p.processBlockBypassed(b, midi);
                    }
                seen = guard.counts();
            });
        audio.join();

        EXPECT_EQ(seen.allocations, 0) << channels << " channels";
        EXPECT_EQ(seen.frees, 0) << channels << " channels";
        EXPECT_EQ(seen.locks, 0) << channels << " channels";
        EXPECT_EQ(access.written(), 131072u) << "the ring filled up during the run";
    }
}
