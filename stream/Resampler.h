#pragma once

#include <soxr.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace qvbrelo
{

struct SoxrDeleter
{
    void operator()(soxr_t handle) const { soxr_delete(handle); }
};

// A stereo interleaved float resampler with the very-high-quality recipe; null when creation fails.
using Resampler = std::unique_ptr<struct soxr, SoxrDeleter>;

Resampler makeResampler(double inRate, double outRate);

// Output room in stereo frames for one call of `frames` input frames: twice the input plus 64, or more
// when the ratio is larger, so that upsampling from low rates never leaves output inside the resampler.
size_t resampleRoom(size_t frames, double ratio);

// Appends the resampled frames (or, without a resampler, the input itself) to pending.
// ratio is output rate / input rate; scratch only grows.
void resampleInto(soxr_t resampler, double ratio, const float* input, size_t frames,
                  std::vector<float>& scratch, std::vector<float>& pending);

} // namespace qvbrelo
