#pragma once
// Wall-clock milliseconds with an offset that development mode may advance (for expiry tests).
#include <chrono>
#include <cstdint>

namespace breloportal
{
class Clock
{
public:
    std::int64_t nowMs() const
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + offsetMs;
    }
    void advance(std::int64_t ms) { offsetMs += ms; }
    std::int64_t offset() const { return offsetMs; }

private:
    std::int64_t offsetMs = 0;
};
} // namespace breloportal
