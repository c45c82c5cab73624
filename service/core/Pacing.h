#pragma once
// Rules that bound what peers may cause: token buckets, per-key buckets, per-address connection counts
// and the pacing of a studio's count messages. Pure: the caller passes the time.
#include "service/core/Limits.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace breloportal
{
// Takes one token per event; tokens come back at the rate, up to the burst.
class TokenBucket
{
public:
    explicit TokenBucket(Rate r = {}) : rate(r), tokens(r.burst) {}
    bool take(std::int64_t nowMs);
    // Takes amount tokens at once (bytes of a message), or none when fewer are left.
    bool take(std::int64_t nowMs, double amount);
    // True when the bucket has refilled completely: it then carries no memory worth keeping.
    bool full(std::int64_t nowMs) const;

private:
    double level(std::int64_t nowMs) const;
    Rate rate;
    double tokens;
    std::int64_t lastMs = 0;
    bool started = false;
};

// One bucket per key (an address, a room).
class KeyedBuckets
{
public:
    explicit KeyedBuckets(Rate r) : rate(r) {}
    bool take(const std::string& key, std::int64_t nowMs);
    // Forgets keys whose buckets are full again.
    void prune(std::int64_t nowMs);
    std::size_t size() const { return buckets.size(); }

private:
    Rate rate;
    std::map<std::string, TokenBucket> buckets;
};

// Open connections per client address.
class AddressCount
{
public:
    explicit AddressCount(std::size_t cap) : limit(cap) {}
    // Counts one more connection from the address; false (and nothing counted) when it has the most.
    bool tryAdd(const std::string& address);
    void remove(const std::string& address);
    std::size_t of(const std::string& address) const;

private:
    std::size_t limit;
    std::map<std::string, std::size_t> open;
};

// The studio's count message: only the latest value waits, sent at most once per gap, never twice the
// same text in a row.
class CountPacer
{
public:
    explicit CountPacer(std::int64_t gapMs) : gap(gapMs) {}
    void offer(std::string text);
    // The text to send now, if one is waiting and the gap has passed.
    std::optional<std::string> take(std::int64_t nowMs);
    // When a waiting text may go, or nothing when none waits.
    std::optional<std::int64_t> dueMs() const;

private:
    std::int64_t gap;
    std::optional<std::string> pending;
    std::string lastSent;
    std::optional<std::int64_t> lastSentMs;
};
} // namespace breloportal
