#pragma once

#include "tests/support/ScopedEnvironment.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

using testsupport::ScopedEnvironment;

// Runs a blocking call on its own thread; a call that outlives the limit ends the test run with a
// message, because a hung call could never be joined.
template <typename Call> auto finishesWithin(std::chrono::seconds limit, Call call)
{
    auto future = std::async(std::launch::async, std::move(call));
    if (future.wait_for(limit) != std::future_status::ready)
    {
        std::fprintf(stderr, "a call was still blocked after %lld s\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    return future.get();
}
