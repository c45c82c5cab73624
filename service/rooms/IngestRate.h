#pragma once
// How much one studio socket may send: frames a second and bytes a second, each a token bucket. A
// studio past either has gone wrong (or is not a studio) and is let go, so that its room can go on
// with the next connection.
#include "service/core/Limits.h"
#include "service/core/Pacing.h"

#include <cstddef>
#include <cstdint>

namespace breloportal
{
class IngestRate
{
public:
    explicit IngestRate(const ServiceLimits& limits) : frames(limits.ingestFrames), bytes(limits.ingestBytes)
    {
    }
    // Counts one binary message of that size; false once the studio is beyond its rate.
    bool admit(std::size_t messageBytes, std::int64_t nowMs)
    {
        // Both are charged, so a refused frame does not leave its byte share for the next one.
        const bool frameFits = frames.take(nowMs);
        const bool bytesFit = bytes.take(nowMs, static_cast<double>(messageBytes));
        return frameFits && bytesFit;
    }

private:
    TokenBucket frames;
    TokenBucket bytes;
};
} // namespace breloportal
