#pragma once
// Waits for a condition, not for a time: checks it every `every` (20 ms unless a test watches
// something that changes faster) and gives up only at the limit, which bounds a broken run and never
// decides a passing one.
#include <chrono>
#include <thread>

namespace testsupport
{
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
}
} // namespace testsupport
