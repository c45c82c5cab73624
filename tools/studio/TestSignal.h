#pragma once

#include <cstdint>

namespace studio
{
// A deterministic, music-like stereo signal: a slow chord of detuned partials with a pulse,
// light noise and a breathing envelope, so that both codecs have something real to chew on.
class TestSignal
{
public:
    explicit TestSignal(double sampleRate) : rate(sampleRate) {}
    void render(float* left, float* right, int frames);

private:
    double rate;
    uint64_t position = 0;
    uint32_t noise = 0x9E3779B9u;
};
} // namespace studio
