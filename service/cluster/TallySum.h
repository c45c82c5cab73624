#pragma once
// The listener counts of one room summed over the edges that report them; an edge that has not
// reported for the silence limit no longer counts (it died or lost the bus). Pure: the caller passes
// the time.
#include "service/rooms/ListenerTally.h"

#include <cstdint>
#include <map>
#include <string>

namespace breloportal
{
class TallySum
{
public:
    static constexpr std::int64_t silenceMs = 3000;

    void report(const std::string& edge, const ListenerCounts& counts, std::int64_t nowMs);
    // The sum over the edges heard within the silence limit; forgets the others.
    ListenerCounts total(std::int64_t nowMs);
    std::size_t edges() const { return reports.size(); }

private:
    struct Report
    {
        ListenerCounts counts;
        std::int64_t atMs = 0;
    };
    std::map<std::string, Report> reports; // by edge
};
} // namespace breloportal
