#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

// Sets or unsets one environment variable for the life of the object, then restores it.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* variable, const std::optional<std::string>& value) : name(variable)
    {
        if (const char* old = std::getenv(variable))
            previous = old;
        apply(value);
    }
    ~ScopedEnvironment() { apply(previous); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value)
    {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> previous;
};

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
