#pragma once
// Sliding-window limit on events per key (an address, a connection). The rule (windowWaitMs) is pure;
// the store keeps the shared windows of the API, RateLimiter keeps windows in memory.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace breloportal
{
// A named limit: at most limit events per key within windowMs.
struct RateWindow
{
    std::string name;
    std::size_t limit = 0;
    std::int64_t windowMs = 0;
};

// An event at atMs still counts at nowMs.
inline bool inWindow(std::int64_t atMs, std::int64_t windowMs, std::int64_t nowMs)
{
    return nowMs - atMs < windowMs;
}

// Milliseconds until one more event fits (0: now). blockingAtMs is the key's limit-th newest event in
// the window, if it has that many: the one that must leave first.
std::int64_t windowWaitMs(std::optional<std::int64_t> blockingAtMs, std::int64_t windowMs,
                          std::int64_t nowMs);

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
