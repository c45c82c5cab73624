/*
 * Replaces the executable's heap calls and pthread_mutex_lock with versions that bump per-thread
 * counters while a flag is set, then pass the call on. Heap calls go to glibc's __libc_ functions,
 * the lock to the next definition dlsym finds. A guard's constructor zeroes and arms the calling
 * thread's counters and its destructor disarms them, so guards must not overlap on one thread.
 */
#include "tests/plugin/RealtimeGuard.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

extern "C"
{
    void* __libc_malloc(size_t);
    void __libc_free(void*);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
}

namespace
{
// Plain thread-locals of the executable: no allocation when they are touched.
thread_local bool active = false;
thread_local int allocations = 0;
thread_local int frees = 0;
thread_local int locks = 0;

using LockFn = int (*)(pthread_mutex_t*);
LockFn realLock = nullptr;

LockFn resolveLock()
{
    // A mutex taken before the initialiser below has run finds a null pointer here and resolves it
    // itself.
    if (realLock == nullptr)
        realLock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return realLock;
}

// Resolve before any guard is alive, so dlsym's own allocations are never counted.
[[maybe_unused]] const bool resolved = resolveLock() != nullptr;
} // namespace

extern "C"
{
    void* malloc(size_t n)
    {
        if (active)
            ++allocations;
        return __libc_malloc(n);
    }

    void free(void* p)
    {
        if (active && p != nullptr)
            ++frees;
        __libc_free(p);
    }

    void* calloc(size_t n, size_t size)
    {
        if (active)
            ++allocations;
        return __libc_calloc(n, size);
    }

    void* realloc(void* p, size_t n)
    {
        // Counts as one allocation whatever the call does, even when the block shrinks or stays in
        // place; frees is untouched.
        if (active)
            ++allocations;
        return __libc_realloc(p, n);
    }

    void* aligned_alloc(size_t alignment, size_t n)
    {
        if (active)
            ++allocations;
        return __libc_memalign(alignment, n);
    }

    int posix_memalign(void** out, size_t alignment, size_t n)
    {
        if (active)
            ++allocations;
        *out = __libc_memalign(alignment, n);
        return *out != nullptr ? 0 : 12;
    }

    int pthread_mutex_lock(pthread_mutex_t* m)
    {
        if (active)
            ++locks;
        return resolveLock()(m);
    }
}

RealtimeGuard::RealtimeGuard()
{
    allocations = frees = locks = 0;
    active = true;
}

RealtimeGuard::~RealtimeGuard()
{
    active = false;
}

RealtimeCounts RealtimeGuard::counts() const
{
    return {allocations, frees, locks};
}
