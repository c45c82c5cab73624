#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

// Calls processBlock at the pace of the wall clock, like a host's audio thread, with audio from a
// generator of (frame number, channel); can pause (the host stops calling the plug-in) and resume.
class HostThread
{
public:
    using Signal = std::function<float(uint64_t frame, int channel)>;
    HostThread(juce::AudioProcessor& processor, double rate, int block, Signal signal);
    ~HostThread();
    // A sine of the same phase on both channels.
    static Signal sine(double amplitude, double hz, double rate);

    void pause(bool paused) { held = paused; }
    uint64_t framesPlayed() const { return played; }

private:
    void run();
    juce::AudioProcessor& processor;
    double rate;
    int block;
    Signal signal;
    std::atomic<bool> running{true};
    std::atomic<bool> held{false};
    std::atomic<uint64_t> played{0};
    std::thread thread;
};
