/*
 * Finds the CPU cost of turning lossless frames into Opus on the calling thread. A test signal is
 * encoded in full first, then each frame goes through one transcoder between two clock readings,
 * so encoding stays out of the figures.
 */
#include "bench/service/TranscodeCost.h"

#include "service/rooms/OpusTranscoder.h"
#include "stream/BreloEncoder.h"
#include "tests/support/Reference.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace benchservice
{
namespace
{
// Counts the calling thread's CPU time only: waiting does not count, nor does work on other
// threads.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
} // namespace

TranscodeCost measureTranscode(double hostRate, double seconds)
{
    qvbrelo::BreloEncoder encoder;
    encoder.prepare(hostRate);
    const auto audio = streamtest::testSignal(hostRate, static_cast<std::size_t>(hostRate * seconds));
    std::vector<std::string> flac;
    for (const auto& f : streamtest::feed(encoder, audio, true))
        flac.emplace_back(f.begin(), f.end());

    const auto made = threadCpuSeconds();
    breloportal::OpusTranscoder transcoder;
    const auto madeIn = threadCpuSeconds() - made;
    std::vector<std::string> out;
    TranscodeCost cost;
    cost.hostRate = hostRate;
    cost.frames = flac.size();
    double total = 0;
    bool first = true;
    for (const auto& f : flac)
    {
        const auto start = threadCpuSeconds();
        transcoder.push(f, out);
        const auto spent = threadCpuSeconds() - start;
        // The first push is reported together with construction, yet still counts in the total and
        // the maximum.
        if (first)
            cost.startMs = (madeIn + spent) * 1000;
        first = false;
        total += spent;
        cost.maxFrameMs = std::max(cost.maxFrameMs, spent * 1000);
        out.clear();
    }
    // For 250 frames this is 10 s; 0.05 s of CPU then gives 0.005 per second and a 0.2 ms mean.
    const double audioSeconds = double(flac.size()) * 0.04;
    cost.cpuPerSecond = audioSeconds > 0 ? total / audioSeconds : 0;
    cost.meanFrameMs = flac.empty() ? 0 : total * 1000 / double(flac.size());
    return cost;
}
} // namespace benchservice
