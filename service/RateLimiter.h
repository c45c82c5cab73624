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
    // Records the event without asking (a failure that counts toward a later refusal).
    void record(const std::string& key, std::int64_t nowMs);
    // True when the next event for the key would be refused.
    bool full(const std::string& key, std::int64_t nowMs);
    // Milliseconds until the key's oldest event leaves the window (0 when one more is allowed now).
    std::int64_t retryAfterMs(const std::string& key, std::int64_t nowMs);
    void prune(std::int64_t nowMs);

private:
    std::size_t limit;
    std::int64_t window;
    std::map<std::string, std::deque<std::int64_t>> events;
};
} // namespace breloportal
