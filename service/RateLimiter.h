#pragma once
// Sliding-window limit on events per key (an address, a connection).
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace breloportal
{
class RateLimiter
{
public:
    RateLimiter(std::size_t maxEvents, std::int64_t windowMs) : limit(maxEvents), window(windowMs) {}

    // Records the event and returns true when it is within the limit; a refused event is not recorded.
    bool allow(const std::string& key, std::int64_t nowMs);
    void prune(std::int64_t nowMs);

private:
    std::size_t limit;
    std::int64_t window;
    std::map<std::string, std::deque<std::int64_t>> events;
};
} // namespace breloportal
