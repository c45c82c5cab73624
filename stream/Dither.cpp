/*
 * Converts float samples to 16 bits with added noise, advancing one generator state by two steps
 * per sample, so the output depends on all samples converted before.
 */
#include "stream/Dither.h"

#include <cmath>

namespace qvbrelo
{
namespace
{
uint32_t xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
} // namespace

int16_t Dither::next(float sample)
{
    const uint32_t u1 = xorshift(state_);
    const uint32_t u2 = xorshift(u1);
    state_ = u2;
    constexpr double scale = 1.0 / 4294967296.0;
    // Two values in [0, 1) add up to noise between -1 and just under 1 output step, with small
    // values the likeliest.
    const double d = (u2 * scale + u1 * scale) - 1.0;
    const double v = std::floor((static_cast<double>(sample) * 32768.0 + d) + 0.5);
    // NaN would pass both range checks below and reach the integer cast, where the result is
    // undefined.
    if (std::isnan(v))
        return 0;
    if (v > 32767.0)
        return 32767;
    if (v < -32768.0)
        return -32768;
    return static_cast<int16_t>(v);
}

void Dither::convert(const float* samples, size_t count, int16_t* out)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = next(samples[i]);
}

} // namespace qvbrelo
