/*
 * Synthesises a repeatable stereo test signal, one frame at a time. Every value derives from the
 * frame's time, except the noise generator and the two filter memories, which carry over between
 * frames. The noise starts from a fixed seed, so equal arguments give equal samples on the same
 * build.
 */
#include "bench/stream/MusicSignal.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace streambench
{

std::vector<float> musicSignal(double rate, double seconds)
{
    const auto frames = static_cast<size_t>(rate * seconds);
    std::vector<float> out(2 * frames);
    constexpr double tau = 2 * std::numbers::pi;
    // Four chords of three notes (Hz), each note sounded as three slightly detuned partials.
    constexpr std::array<std::array<double, 3>, 4> chords{{
        {220.0, 277.18, 329.63},
        {196.0, 246.94, 293.66},
        {174.61, 220.0, 261.63},
        {196.0, 246.94, 311.13},
    }};
    constexpr std::array<double, 3> detune{1.0, 1.0031, 0.9968};
    constexpr std::array<double, 3> harmonic{1.0, 2.0, 3.01};
    constexpr double chordSeconds = 2.0;
    constexpr double beatSeconds = 0.25;

    uint32_t noise = 0x1234567u;
    double lowL = 0, lowR = 0;
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = double(i) / rate;
        const auto chord = static_cast<size_t>(t / chordSeconds) % chords.size();
        const double inChord = std::fmod(t, chordSeconds);
        const double attack = std::min(1.0, inChord / 0.02);
        // The 20 ms attack ramp avoids a click at each chord change: 10 ms in, attack is 0.5.
        const double envelope = attack * std::exp(-inChord * 0.9) * (0.8 + 0.2 * std::sin(tau * 5.0 * t));
        double l = 0, r = 0;
        for (size_t n = 0; n < 3; ++n)
        {
            for (size_t p = 0; p < 3; ++p)
            {
                // Rotating the detune index gives each note all three factors: note 1, partial 2
                // uses detune[0].
                const double hz = chords[chord][n] * harmonic[p] * detune[(n + p) % 3];
                const double v = std::sin(tau * hz * t + double(n * 3 + p)) / double(p + 1);
                // Pans the notes at 1/6, 1/2 and 5/6 from left to right.
                const double pan = (double(n) + 0.5) / 3.0;
                l += v * (1.0 - pan);
                r += v * pan;
            }
        }
        // Noise bursts: white noise through a one-pole filter, decaying from each beat.
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits map to -1 up to just under 1; 0x800000 gives 0.
        const double white = double(noise >> 8) / double(1u << 23) - 1.0;
        const double inBeat = std::fmod(t, beatSeconds);
        // Every second beat is half as loud.
        const double hit =
            std::exp(-inBeat * 30.0) * ((static_cast<size_t>(t / beatSeconds) % 2) ? 0.5 : 1.0);
        lowL += 0.3 * (white - lowL);
        lowR += 0.5 * (white - lowR);
        out[2 * i] = float(0.09 * envelope * l + 0.35 * hit * lowL);
        out[2 * i + 1] = float(0.09 * envelope * r + 0.35 * hit * (0.6 * lowR + 0.4 * white));
    }
    return out;
}

} // namespace streambench
