// The encode-and-send thread: drains the capture ring every 5 ms, encodes, hands frames to the link.
#include "plugin/PluginProcessor.h"
#include "plugin/logic/SilenceGate.h"

#include <algorithm>
#include <chrono>

namespace
{
// Counted in stereo frames, so the staging and silent buffers in run() hold 2048 floats each.
constexpr uint64_t kChunkFrames = 1024;

long long steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void BreloProcessor::encodeAndSend(const float* frames, size_t count, std::vector<std::vector<uint8_t>>& out)
{
    // A rate of 0 means the last prepare() failed; the frames are dropped here while run() keeps
    // emptying the ring.
    if (!(preparedRate > 0.0))
        return;
    const bool opusTrack = encoder.track() == qvbrelo::Track::Opus;
    // Only the track being encoded counts: with three FLAC listeners and no Opus ones, an Opus
    // pass hands the encoder false.
    const int listening = opusTrack ? link->opusListeners.load() : link->flacListeners.load();
    encoder.process(frames, count, out, listening != 0);
    for (auto& frame : out)
        link->send(std::move(frame));
    // The frames were moved out above; clearing leaves the vector empty for the next call and
    // keeps its capacity.
    out.clear();
}

void BreloProcessor::run()
{
    std::vector<float> staging(2 * kChunkFrames, 0.0f);
    const std::vector<float> silent(2 * kChunkFrames, 0.0f);
    std::vector<std::vector<uint8_t>> output;

    // Whatever waits in the ring predates this broadcast: throw it away, never encode it.
    for (;;)
    {
        const uint64_t r = captureRead.load(std::memory_order_relaxed);
        const uint64_t w = captureWrite.load(std::memory_order_acquire);
        if (w == r)
            break;
        captureRead.store(r + std::min(w - r, kChunkFrames), std::memory_order_release);
    }

    qvbrelo::SilenceGate gate(steadyMs());

    while (!threadShouldExit())
    {
        // Taking the flag before reading the format means a change made in between raises it again
        // for the next pass, so none is lost.
        if (formatChanged.exchange(false))
        {
            const auto t = opus.load() ? qvbrelo::Track::Opus : qvbrelo::Track::Flac;
            if (t != encoder.track())
            {
                encoder.setTrack(t);
                if (preparedRate > 0.0)
                    link->rehello(encoder.helloJson(qvbrelo::kVersion));
            }
        }

        if (rateChanged.exchange(false))
        {
            const double rate = hostRate.load();
            if (rate > 0.0 && rate != preparedRate)
            {
                // A failed prepare stores 0, which mutes encodeAndSend() and the silence branch
                // until a usable rate arrives.
                preparedRate = encoder.prepare(rate) ? rate : 0.0;
                link->rehello(encoder.helloJson(qvbrelo::kVersion));
            }
        }

        uint64_t total = 0;
        for (;;)
        {
            const uint64_t r = captureRead.load(std::memory_order_relaxed);
            // The acquire pairs with the audio thread's counter, so the samples behind it are
            // visible. With 2500 frames waiting, the rounds take 1024, 1024 and 452.
            const uint64_t n = std::min(captureWrite.load(std::memory_order_acquire) - r, kChunkFrames);
            if (n == 0)
                break;
            for (uint64_t j = 0; j < n; ++j)
            {
                const uint64_t slot = (r + j) & captureMask;
                staging[2 * j] = captureBuffer[2 * slot];
                staging[2 * j + 1] = captureBuffer[2 * slot + 1];
            }
            // Released only after the copy, since the audio thread may overwrite these slots from
            // here on; encoding then works from staging alone.
            captureRead.store(r + n, std::memory_order_release);
            encodeAndSend(staging.data(), static_cast<size_t>(n), output);
            total += n;
        }

        const long long now = steadyMs();
        if (total > 0)
        {
            gate.onAudio(now, static_cast<unsigned long>(total));
        }
        else if (preparedRate > 0.0)
        {
            // Reached only when the ring gave nothing this pass. The frames due go out in chunks
            // because the silent buffer holds just 1024.
            for (long long k = gate.silenceDue(now, preparedRate); k > 0;)
            {
                const long long c = std::min<long long>(k, static_cast<long long>(kChunkFrames));
                encodeAndSend(silent.data(), static_cast<size_t>(c), output);
                k -= c;
            }
        }

        // The notify() in stopStream() cuts this wait short.
        wait(5);
    }
}
