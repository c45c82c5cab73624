#pragma once
// Sets or unsets one environment variable for the life of the object, then puts back what was there,
// also when the test fails or throws in between.
#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport
{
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
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> previous;
};
} // namespace testsupport
