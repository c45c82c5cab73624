/*
 * Computes each sample from a running position that persists between calls, so block boundaries
 * leave no jump. Chord, noise and a 55 Hz thump are summed, peaking below 0.45.
 */
#include "tools/studio/TestSignal.h"

#include <cmath>

namespace studio
{
void TestSignal::render(float* left, float* right, int frames)
{
    constexpr double twoPi = 6.283185307179586;
    // A-minor-ish chord, each partial slightly detuned between the channels.
    static constexpr double partials[] = {220.0, 261.63, 329.63, 440.0, 659.26};
    for (int i = 0; i < frames; ++i, ++position)
    {
        const double t = static_cast<double>(position) / rate;
        // Restarts every half second; pulse then decays from 1 to about 0.0025.
        const double beat = std::fmod(t, 0.5);
        const double pulse = std::exp(-beat * 12.0);
        const double breathe = 0.6 + 0.4 * std::sin(twoPi * 0.1 * t);
        double l = 0.0, r = 0.0;
        for (int k = 0; k < 5; ++k)
        {
            const double a = 0.12 / (k + 1);
            l += a * std::sin(twoPi * partials[k] * t);
            r += a * std::sin(twoPi * partials[k] * 1.002 * t + 0.3 * k);
        }
        // A xorshift step: a nonzero state never becomes zero, so the noise can't die out.
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double n = (static_cast<double>(noise) / 4294967296.0 - 0.5) * 0.04 * pulse;
        left[i] = static_cast<float>((l * breathe + n + 0.15 * pulse * std::sin(twoPi * 55.0 * t)));
        // Noise is subtracted here and added on the left, so it cancels in a mono sum.
        right[i] = static_cast<float>((r * breathe - n + 0.15 * pulse * std::sin(twoPi * 55.0 * t)));
    }
}
} // namespace studio
