#pragma once

#include <cstddef>
#include <cstdint>

namespace qvbrelo
{

// Float to 16-bit conversion with triangular dither from a xorshift-32 generator.
// The state runs on across blocks and prepares; only a new object starts from the seed.
class Dither
{
public:
    static constexpr uint32_t kSeed = 373221;

    int16_t next(float sample);
    void convert(const float* samples, size_t count, int16_t* out);

    uint32_t state() const { return state_; }

private:
    uint32_t state_ = kSeed;
};

} // namespace qvbrelo
