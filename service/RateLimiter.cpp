/*
 * Keeps a queue of event times per key, oldest first, and drops those that have left the window
 * before counting the rest.
 */
#include "service/RateLimiter.h"

namespace breloportal
{
bool RateLimiter::allow(const std::string& key, std::int64_t nowMs)
{
    auto& times = events[key];
    // An event exactly window milliseconds old no longer counts.
    while (!times.empty() && nowMs - times.front() >= window)
        times.pop_front();
    if (times.size() >= limit)
        return false;
    times.push_back(nowMs);
    return true;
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
