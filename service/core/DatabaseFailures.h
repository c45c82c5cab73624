#pragma once
// The one path every caught store failure takes, beside Log::fail for the network: a line naming the
// step that failed, and a count that brelo_database_errors_total exports. Any thread may call it.
#include "service/core/Log.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <string_view>

namespace breloportal
{
class DatabaseFailures
{
public:
    explicit DatabaseFailures(Log& l) : log(l) {}
    DatabaseFailures(const DatabaseFailures&) = delete;
    DatabaseFailures& operator=(const DatabaseFailures&) = delete;

    void failed(std::string_view step, const std::exception& e);
    std::uint64_t count() const { return total.load(std::memory_order_relaxed); }

private:
    Log& log;
    std::atomic<std::uint64_t> total{0};
};
} // namespace breloportal
