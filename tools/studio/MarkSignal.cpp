/*
 * Writes the same sine to both channels and replaces its first samples in each period with a
 * plateau whose height depends on the mark number. The position carries over between calls, so a
 * plateau may straddle two blocks.
 */
#include "tools/studio/MarkSignal.h"

#include <cmath>

namespace studio
{
MarkSignal::MarkSignal(double sampleRate, const std::string& logPath) : rate(sampleRate), log(logPath) {}

void MarkSignal::render(float* left, float* right, int frames, std::int64_t handedAtMicros)
{
    constexpr double twoPi = 6.283185307179586;
    const auto every = static_cast<std::uint64_t>(std::llround(everySeconds * rate));
    for (int i = 0; i < frames; ++i, ++position)
    {
        // The first mark comes one period in, once the listener is likely there.
        const auto mark = static_cast<int>(position / every);
        const auto into = position % every;
        float v =
            static_cast<float>(sineLevel * std::sin(twoPi * 440.0 * static_cast<double>(position) / rate));
        // At 48000 Hz a period is 96000 samples: mark 1 holds 0.32 from position 96000 to 96047.
        if (mark > 0 && into < static_cast<std::uint64_t>(plateauSamples))
        {
            v = level(mark);
            if (into == 0)
                log << mark << ' ' << handedAtMicros << std::endl;
        }
        left[i] = v;
        right[i] = v;
    }
}
} // namespace studio
