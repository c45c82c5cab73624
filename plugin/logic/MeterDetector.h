#pragma once

namespace qvbrelo
{
// Constants of the clip-envelope detector for one sample rate: a one-pole follower rising in
// 0.3 ms and falling in 20 ms, normalised so that a steady full-scale 1 kHz sine reads 1.0.
struct DetectorConstants
{
    float attack = 1.0f;
    float release = 0.0f;
    float gain = 1.0f;
};

// Rates of 0 or less are computed as 48000 Hz.
DetectorConstants detectorConstants(double sampleRate);

// Samples per meter window (about 5 ms): the rate / 200, rounded half to even, at least 1.
int meterWindowLength(double sampleRate);
} // namespace qvbrelo
