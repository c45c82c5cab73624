/*
 * Decides from the times passed in whether an event may happen now. Refills are computed on demand
 * from the time since the last take, so no timer runs. CountPacer works in two steps: offer
 * replaces the waiting text, and take hands it out once the gap allows.
 */
#include "service/core/Pacing.h"

#include <algorithm>

namespace breloportal
{
// With 3 tokens, 2 per second and a burst of 10, 1500 ms later the level is 6. A clock that steps
// back adds nothing.
double TokenBucket::level(std::int64_t nowMs) const
{
    if (!started)
        return tokens;
    const auto elapsed = static_cast<double>(std::max<std::int64_t>(0, nowMs - lastMs));
    return std::min(rate.burst, tokens + elapsed * rate.perSecond / 1000.0);
}

bool TokenBucket::take(std::int64_t nowMs)
{
    return take(nowMs, 1.0);
}

bool TokenBucket::take(std::int64_t nowMs, double amount)
{
    tokens = level(nowMs);
    // Never moves back, or the same span would be credited twice.
    lastMs = started ? std::max(lastMs, nowMs) : nowMs;
    started = true;
    if (tokens < amount)
        return false;
    tokens -= amount;
    return true;
}

bool TokenBucket::full(std::int64_t nowMs) const
{
    return level(nowMs) >= rate.burst;
}

bool KeyedBuckets::take(const std::string& key, std::int64_t nowMs)
{
    return buckets.try_emplace(key, rate).first->second.take(nowMs);
}

// A forgotten key starts again with a full bucket, so dropping it changes no answer.
void KeyedBuckets::prune(std::int64_t nowMs)
{
    std::erase_if(buckets, [nowMs](const auto& kv) { return kv.second.full(nowMs); });
}

bool AddressCount::tryAdd(const std::string& address)
{
    auto& n = open[address];
    if (n >= limit)
    {
        // The lookup above inserted an entry, which a limit of 0 would leave behind.
        if (n == 0)
            open.erase(address);
        return false;
    }
    ++n;
    return true;
}

void AddressCount::remove(const std::string& address)
{
    const auto it = open.find(address);
    if (it == open.end())
        return;
    if (--it->second == 0)
        open.erase(it);
}

std::size_t AddressCount::of(const std::string& address) const
{
    const auto it = open.find(address);
    return it == open.end() ? 0 : it->second;
}

void CountPacer::offer(std::string text)
{
    pending = std::move(text);
}

std::optional<std::string> CountPacer::take(std::int64_t nowMs)
{
    if (!pending)
        return std::nullopt;
    if (*pending == lastSent)
    {
        pending.reset();
        return std::nullopt;
    }
    if (lastSentMs && nowMs - *lastSentMs < gap)
        return std::nullopt;
    lastSent = std::move(*pending);
    pending.reset();
    lastSentMs = nowMs;
    return lastSent;
}

std::optional<std::int64_t> CountPacer::dueMs() const
{
    if (!pending || *pending == lastSent)
        return std::nullopt;
    // Before the first send there is no gap to wait for, so 0 means due at once.
    return lastSentMs ? *lastSentMs + gap : 0;
}
} // namespace breloportal
