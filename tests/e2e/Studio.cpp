/*
 * Drives a real processor through sign-in and broadcasting, while a separate thread plays the part
 * of the host's audio callback. The helpers change the processor and then poll its view through
 * until(), which keeps the message loop running between checks, so they belong on the message
 * thread. signIn() comes before goLive(), and roomId() is meaningful once a room exists.
 */
#include "tests/e2e/Studio.h"

#include "portal/TokenStore.h"

#include <chrono>
#include <cstdlib>

// run() may start before this constructor finishes, so the members it reads must be initialised
// before the thread, which means declared before it.
HostThread::HostThread(juce::AudioProcessor& p, double sampleRate, int blockSize, Signal s)
    : processor(p), rate(sampleRate), block(blockSize), signal(std::move(s)), thread([this] { run(); })
{
}

HostThread::~HostThread()
{
    // The flag must fall before the join, or the loop would never end; it is read once per block.
    running = false;
    thread.join();
}

void HostThread::run()
{
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    // 512 frames at 48000 Hz give about 10.7 ms.
    const auto period = std::chrono::duration<double>(block / rate);
    auto next = std::chrono::steady_clock::now();
    while (running)
    {
        // Deadlines add up from the start, so processing time causes no drift and a late block is
        // caught up.
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        if (!held)
        {
            // The signal gets absolute frame numbers and stays continuous across blocks and
            // pauses.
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

StudioEnvironment::StudioEnvironment(const std::string& origin)
{
    setenv("QVBRELO_BASE", origin.c_str(), 1);
    TokenStore::clear();
}

Studio::Studio() = default;

Studio::~Studio()
{
    // Leave the shared keyring as we found it: other tests start signed out.
    TokenStore::clear();
}

void Studio::pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

bool Studio::until(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        // Checked after done(), so a condition met during the last pump still counts.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pump(10);
    }
    return true;
}

bool Studio::signIn(const std::string& email)
{
    if (!until([&] { return processor.view().phase == 1 && !processor.view().busy; }))
        return false;
    processor.requestCode(email);
    if (!until([&] { return processor.view().phase == 2 && !processor.view().busy; }))
        return false;
    // Phase 2 means the request was answered, so the outbox can be read.
    processor.verifyCode(portal.outboxCode(email));
    return until([&] { return processor.view().phase == 3 && !processor.view().busy; });
}

bool Studio::goLive(const juce::String& name)
{
    processor.setName(name);
    // Read before going live, so that an earlier copy is not mistaken for this one.
    const int copied = processor.view().copied;
    processor.setStreaming(true);
    return until(
        [&]
        {
            const auto v = processor.view();
            return v.copied != copied && v.net == 2;
        });
}

std::string Studio::roomId() const
{
    const auto url = processor.view().url;
    return url.fromLastOccurrenceOf("/", false, false).toStdString();
}

juce::String Studio::clipboardSeenByOthers()
{
    juce::ChildProcess xclip;
    if (!xclip.start(juce::StringArray{"xclip", "-o", "-selection", "clipboard"}))
        return "<xclip did not start>";
    // This process may own the X11 selection, so its message loop must run to answer xclip; a
    // blocking wait would stall both.
    if (!until([&] { return !xclip.isRunning(); }, 10000))
    {
        xclip.kill();
        return "<xclip did not finish>";
    }
    return xclip.readAllProcessOutput();
}
