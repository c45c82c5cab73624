/*
 * Counts a caught store failure, then logs its step and exception text as an error.
 */
#include "service/core/DatabaseFailures.h"

#include <string>

namespace breloportal
{
void DatabaseFailures::failed(std::string_view step, const std::exception& e)
{
    total.fetch_add(1, std::memory_order_relaxed);
    log.error("database: " + std::string(step) + ": " + e.what());
}
} // namespace breloportal
