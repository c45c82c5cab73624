// Capture-to-ingest latency on loopback: a marked block enters processBlock; we time its frame's
// arrival at a listener of the reference service (the service relays each frame as it arrives, so
// this is the ingest time plus one loopback hop). p50 and p99 over a minute; target p99 <= 48 ms.
#include "link/WebSocketClient.h"
#include "tests/support/Reference.h"
#include "tests/support/Studio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr uint64_t kMarkEvery = 48000 / 5; // five marks a second

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    juce::ScopedJuceInitialiser_GUI juce;
    Studio studio;
    if (!studio.portal.running())
        return std::puts("the portal service did not start"), 1;
    studio.processor.prepareToPlay(kRate, kBlock);

    // Host thread: silence with one mark every 200 ms; the mark's height names it (modulo 64),
    // and we remember when each mark entered processBlock.
    std::mutex mutex;
    std::map<int, Clock::time_point> markedAt; // mark number modulo 64 -> processBlock entry
    std::atomic<bool> running{true};
    std::thread host(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, kBlock);
            juce::MidiBuffer midi;
            uint64_t frame = 0;
            auto next = Clock::now();
            while (running)
            {
                buffer.clear();
                const uint64_t mark = (frame + kMarkEvery - 1) / kMarkEvery * kMarkEvery;
                if (mark < frame + kBlock)
                {
                    const int name = static_cast<int>((mark / kMarkEvery) % 64);
                    buffer.setSample(0, static_cast<int>(mark - frame),
                                     static_cast<float>(8192 + 256 * name) / 32768.0f);
                    std::lock_guard<std::mutex> lock(mutex);
                    markedAt[name] = Clock::now();
                }
                studio.processor.processBlock(buffer, midi);
                frame += kBlock;
                next += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(kBlock / kRate));
                std::this_thread::sleep_until(next);
            }
        });

    if (!studio.signIn() || !studio.goLive("Latency"))
        return std::puts("could not go live"), 1;

    // The listener: decode every FLAC frame as it arrives and find the marks in it.
    std::vector<double> latencies;
    qvbrelo::WebSocketOptions options;
    options.url = "ws" + studio.portal.origin().substr(4) + "/listen?room=" + studio.roomId();
    qvbrelo::WebSocketClient listener(
        options,
        [&](qvbrelo::WebSocketClient&, const qvbrelo::WebSocketEvent& e)
        {
            const auto arrived = Clock::now();
            if (e.type != qvbrelo::WebSocketEvent::Type::Message || !e.binary || e.data.size() < 11 ||
                e.data[0] != 3)
                return;
            const std::vector<uint8_t> f(e.data.begin(), e.data.end());
            const auto d = streamtest::decodeFlacFrame(f.data() + 10, f.size() - 10, 1920, 48000);
            for (size_t i = 0; i < d.interleaved.size() / 2; ++i)
            {
                const int v = d.interleaved[2 * i];
                if (v < 8000)
                    continue;
                const int name = (v - 8192 + 128) / 256;
                std::lock_guard<std::mutex> lock(mutex);
                const auto it = markedAt.find(name);
                if (it != markedAt.end() && it->second <= arrived)
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(arrived - it->second).count());
            }
        });
    listener.start();
    studio.until([&] { return false; }, static_cast<int>(seconds * 1000));
    listener.stop(1000, "done");
    running = false;
    host.join();
    studio.processor.setStreaming(false);

    if (latencies.size() < 10)
        return std::printf("too few marks arrived (%zu)\n", latencies.size()), 1;
    const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    std::printf(
        "capture-to-listener latency over %.0f s, %zu marks (512-frame host blocks at 48000 Hz, FLAC)\n",
        seconds, latencies.size());
    std::printf("  p50 %.1f ms, p99 %.1f ms (a mark waits up to one 40 ms frame for its frame to fill)\n",
                p50, p99);
    std::printf("  p99 / 48 ms target: %.2f\n", p99 / 48.0);
    return 0;
}
