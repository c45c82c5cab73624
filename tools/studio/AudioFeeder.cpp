/*
 * Plays the part of a sound card: a thread fills stereo blocks and passes them to the processor in
 * real time. The sound comes from timed marks if a log path was given, else from a looped file,
 * else from a generated signal.
 */
#include "tools/studio/AudioFeeder.h"

#include <chrono>

namespace studio
{
AudioFeeder::AudioFeeder(juce::AudioProcessor& p, double sampleRate, int blockSize,
                         std::unique_ptr<juce::AudioFormatReader> reader, const std::string& markLog)
    : processor(p), rate(sampleRate), block(blockSize), file(std::move(reader)), signal(sampleRate)
{
    if (!markLog.empty())
        marks = std::make_unique<MarkSignal>(sampleRate, markLog);
}

AudioFeeder::~AudioFeeder()
{
    stop();
}

void AudioFeeder::start()
{
    // A second start must not assign over a running thread, which would terminate the program.
    if (running.exchange(true))
        return;
    thread = std::thread([this] { run(); });
}

void AudioFeeder::stop()
{
    // The loop sees the flag after its current sleep, about one block later.
    running = false;
    if (thread.joinable())
        thread.join();
}

void AudioFeeder::render(juce::AudioBuffer<float>& buffer)
{
    if (marks != nullptr)
    {
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        marks->render(buffer.getWritePointer(0), buffer.getWritePointer(1), buffer.getNumSamples(),
                      now.count());
        return;
    }
    if (file == nullptr)
    {
        signal.render(buffer.getWritePointer(0), buffer.getWritePointer(1), buffer.getNumSamples());
        return;
    }
    // Loop the file; a mono file plays on both sides.
    int done = 0;
    while (done < buffer.getNumSamples())
    {
        if (filePosition >= file->lengthInSamples)
            filePosition = 0;
        // Stops at the file's end or the buffer's, whichever is nearer; the loop then continues
        // from the file's start.
        const int n = static_cast<int>(
            std::min<juce::int64>(buffer.getNumSamples() - done, file->lengthInSamples - filePosition));
        file->read(&buffer, done, n, filePosition, true, true);
        filePosition += n;
        done += n;
    }
}

void AudioFeeder::run()
{
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    const auto period = std::chrono::duration<double>(block / rate);
    auto next = std::chrono::steady_clock::now();
    while (running)
    {
        render(buffer);
        processor.processBlock(buffer, midi);
        // Advances from the planned time, not the current one, so small delays do not add up.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
}
} // namespace studio
