#include "service/cluster/TallySum.h"

namespace breloportal
{
void TallySum::report(const std::string& edge, const ListenerCounts& counts, std::int64_t nowMs)
{
    // An edge with no listeners left adds nothing; forgetting it keeps the map to the edges in use.
    if (counts.n == 0)
        reports.erase(edge);
    else
        reports[edge] = Report{counts, nowMs};
}

ListenerCounts TallySum::total(std::int64_t nowMs)
{
    ListenerCounts sum;
    for (auto it = reports.begin(); it != reports.end();)
    {
        if (nowMs - it->second.atMs > silenceMs)
        {
            it = reports.erase(it);
            continue;
        }
        sum.n += it->second.counts.n;
        sum.flac += it->second.counts.flac;
        sum.opus += it->second.counts.opus;
        ++it;
    }
    return sum;
}
} // namespace breloportal
