/*
 * Wraps soxr to convert stereo float audio between two rates. The resampler keeps its filter
 * history between calls, so consecutive blocks of one signal must pass through the same handle in
 * order.
 */
#include "stream/Resampler.h"

#include <algorithm>
#include <cmath>

namespace qvbrelo
{

Resampler makeResampler(double inRate, double outRate)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    Resampler handle(soxr_create(inRate, outRate, 2, &error, &io, &quality, nullptr));
    if (error != nullptr)
        handle.reset();
    return handle;
}

size_t resampleRoom(size_t frames, double ratio)
{
    // For 512 frames from 44100 to 48000, scaled is 558, so doubling wins and the room is 1088
    // frames. From 8000 to 48000, scaled is 3072 and the room is 3136.
    const auto scaled = static_cast<size_t>(std::ceil(static_cast<double>(frames) * ratio));
    return std::max(2 * frames, scaled) + 64;
}

void resampleInto(soxr_t resampler, double ratio, const float* input, size_t frames,
                  std::vector<float>& scratch, std::vector<float>& pending)
{
    if (resampler == nullptr)
    {
        pending.insert(pending.end(), input, input + 2 * frames);
        return;
    }
    scratch.resize(2 * resampleRoom(frames, ratio));
    size_t done = 0;
    // soxr counts stereo frames while the vectors count floats, hence the halving here and the
    // doubling of done below.
    soxr_process(resampler, input, frames, nullptr, scratch.data(), scratch.size() / 2, &done);
    pending.insert(pending.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(2 * done));
}

} // namespace qvbrelo
