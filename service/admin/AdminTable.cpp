/*
 * Lays out text for a terminal or for JSON. A table takes two passes: the first measures each
 * column over the headers and the rows, the second writes the lines padded to those widths. The
 * two time functions share one UTC formatter, and nothing is kept between calls.
 */
#include "service/admin/AdminTable.h"

#include "service/core/Text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace breloportal
{
namespace
{
std::size_t width(const std::string& cell)
{
    // Text that utf8Length cannot count (npos) is measured in bytes, since npos as a width would
    // ruin the padding.
    const auto n = utf8Length(cell);
    return n == std::string::npos ? cell.size() : n;
}

std::string formatTime(std::int64_t ms, const char* format)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &parts);
    return buf;
}
} // namespace

std::string renderTable(const AdminTable& table)
{
    std::vector<std::size_t> widths(table.headers.size(), 0);
    const auto measure = [&](const std::vector<std::string>& row)
    {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], width(row[i]));
    };
    measure(table.headers);
    for (const auto& row : table.rows)
        measure(row);
    std::string out;
    const auto line = [&](const std::vector<std::string>& row)
    {
        std::string text;
        for (std::size_t i = 0; i < widths.size(); ++i)
        {
            const std::string cell = i < row.size() ? row[i] : std::string();
            text += cell;
            // The subtraction cannot underflow, because this row was measured too: in a column 4
            // wide the cell "ID" gets 4 - 2 + 2 = 4 blanks.
            if (i + 1 < widths.size())
                text.append(widths[i] - width(cell) + 2, ' ');
        }
        // For a line of nothing but blanks npos + 1 wraps to 0, which erases it all.
        text.erase(text.find_last_not_of(' ') + 1);
        out += text + "\n";
    };
    line(table.headers);
    for (const auto& row : table.rows)
        line(row);
    return out;
}

std::string adminTime(std::int64_t ms)
{
    return ms <= 0 ? "-" : formatTime(ms, "%Y-%m-%d %H:%M:%S");
}

std::string isoTime(std::int64_t ms)
{
    // Has no special case for 0, which comes out as 1970-01-01T00:00:00Z.
    return formatTime(ms, "%Y-%m-%dT%H:%M:%SZ");
}

std::string adminDuration(std::int64_t ms)
{
    // A negative duration counts as 0 and part seconds are dropped: 725000 ms is 725 s, so 725 /
    // 60 = 12 and 725 % 60 = 5 give "12m 05s".
    const auto s = std::max<std::int64_t>(ms, 0) / 1000;
    char buf[32];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    else if (s < 86400)
        std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    else
        std::snprintf(buf, sizeof buf, "%lldd %02lldh", static_cast<long long>(s / 86400),
                      static_cast<long long>(s % 86400 / 3600));
    return buf;
}
} // namespace breloportal
