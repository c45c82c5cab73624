#pragma once

#include <atomic>

// Counts heap allocations, frees and mutex locks made by the calling thread while a guard is alive.
// The test executable interposes malloc, free, calloc, realloc, aligned allocation and
// pthread_mutex_lock, so calls from any library on that thread are seen, not only ours.
struct RealtimeCounts
{
    int allocations = 0;
    int frees = 0;
    int locks = 0;
};

class RealtimeGuard
{
public:
    RealtimeGuard();
    ~RealtimeGuard();
    RealtimeCounts counts() const;

private:
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;
};
