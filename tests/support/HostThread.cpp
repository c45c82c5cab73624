/*
 * Drives an audio processor from its own thread: the constructor starts run, which fills and
 * processes one block per period until the destructor clears running and joins.
 */
#include "tests/support/HostThread.h"

#include <chrono>
#include <cmath>

// The thread member is declared last, so run starts with the other members already built.
HostThread::HostThread(juce::AudioProcessor& p, double sampleRate, int blockSize, Signal s)
    : processor(p), rate(sampleRate), block(blockSize), signal(std::move(s)), thread([this] { run(); })
{
}

HostThread::~HostThread()
{
    running = false;
    thread.join();
}

void HostThread::run()
{
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    const auto period = std::chrono::duration<double>(block / rate);
    auto next = std::chrono::steady_clock::now();
    while (running)
    {
        // Deadlines advance by a fixed period, not from the current time, so after a slow block
        // the loop catches up and the average pace holds.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        if (!held)
        {
            const uint64_t first = played;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample(c, i, signal(first + static_cast<uint64_t>(i), c));
            processor.processBlock(buffer, midi);
            played += static_cast<uint64_t>(block);
        }
        std::this_thread::sleep_until(next);
    }
}

HostThread::Signal HostThread::sine(double amplitude, double hz, double rate)
{
    // Phase comes from the absolute frame number, so consecutive blocks join without a jump.
    return [=](uint64_t frame, int)
    {
        const double phase = 2.0 * juce::MathConstants<double>::pi * hz * static_cast<double>(frame) / rate;
        return static_cast<float>(amplitude * std::sin(phase));
    };
}
