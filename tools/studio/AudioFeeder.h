#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "tools/studio/MarkSignal.h"
#include "tools/studio/TestSignal.h"

#include <atomic>
#include <memory>
#include <thread>

namespace studio
{
// Plays the role of a host's audio thread: calls processBlock at the pace of the wall clock, with
// the test signal, the timing marks (when markLog names a file) or a WAV file (looped), until
// stopped. Joins its thread.
class AudioFeeder
{
public:
    AudioFeeder(juce::AudioProcessor& processor, double rate, int block,
                std::unique_ptr<juce::AudioFormatReader> file, const std::string& markLog = {});
    ~AudioFeeder();

    void start();
    void stop();

private:
    void run();
    void render(juce::AudioBuffer<float>& buffer);

    juce::AudioProcessor& processor;
    double rate;
    int block;
    std::unique_ptr<juce::AudioFormatReader> file;
    juce::int64 filePosition = 0;
    TestSignal signal;
    std::unique_ptr<MarkSignal> marks;
    std::atomic<bool> running{false};
    std::thread thread;
};
} // namespace studio
