/*
 * Limits events per key by keeping their times, oldest first. Expired times are dropped from the
 * front before counting, which relies on nowMs not going back between calls. allow checks and
 * records in one step, while full and record let a caller ask first and count later.
 */
#include "service/core/RateLimiter.h"

namespace breloportal
{
// A blocking event at 1000 with a window of 60000 gives a wait of 20000 at 41000.
std::int64_t windowWaitMs(std::optional<std::int64_t> blockingAtMs, std::int64_t windowMs, std::int64_t nowMs)
{
    if (!blockingAtMs || !inWindow(*blockingAtMs, windowMs, nowMs))
        return 0;
    return *blockingAtMs + windowMs - nowMs;
}

bool RateLimiter::allow(const std::string& key, std::int64_t nowMs)
{
    auto& times = events[key];
    while (!times.empty() && nowMs - times.front() >= window)
        times.pop_front();
    if (times.size() >= limit)
        return false;
    times.push_back(nowMs);
    return true;
}

void RateLimiter::record(const std::string& key, std::int64_t nowMs)
{
    auto& times = events[key];
    while (!times.empty() && nowMs - times.front() >= window)
        times.pop_front();
    times.push_back(nowMs);
}

bool RateLimiter::full(const std::string& key, std::int64_t nowMs)
{
    return retryAfterMs(key, nowMs) > 0;
}

// record ignores the limit, so more times may be held than it permits. With 5 times and a limit of
// 3, index 2 must expire before only two remain.
std::int64_t RateLimiter::retryAfterMs(const std::string& key, std::int64_t nowMs)
{
    const auto it = events.find(key);
    if (it == events.end())
        return 0;
    auto& times = it->second;
    while (!times.empty() && nowMs - times.front() >= window)
        times.pop_front();
    if (times.size() < limit)
        return windowWaitMs(std::nullopt, window, nowMs);
    // The event that must leave before one more fits.
    return windowWaitMs(times[times.size() - limit], window, nowMs);
}

void RateLimiter::prune(std::int64_t nowMs)
{
    for (auto it = events.begin(); it != events.end();)
    {
        auto& times = it->second;
        while (!times.empty() && nowMs - times.front() >= window)
            times.pop_front();
        it = times.empty() ? events.erase(it) : std::next(it);
    }
}
} // namespace breloportal
