#pragma once

#include <cstddef>
#include <vector>

namespace streambench
{

// Deterministic music-like stereo audio: detuned partials on a changing chord with note envelopes,
// panned apart, plus decaying noise bursts on the beat. Interleaved, peaks below full scale.
std::vector<float> musicSignal(double rate, double seconds);

} // namespace streambench
