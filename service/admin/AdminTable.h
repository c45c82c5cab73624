#pragma once
// The admin command's answers as text: an aligned table for a terminal, times and durations.
// Pure.
#include <cstdint>
#include <string>
#include <vector>

namespace breloportal
{
struct AdminTable
{
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
};

// Columns padded to their widest cell (in characters), two spaces apart, no trailing blanks; a table
// without rows is its header line alone.
std::string renderTable(const AdminTable& table);
// "2027-01-01 03:20:11" in UTC; "-" for 0 (never).
std::string adminTime(std::int64_t ms);
// "2027-01-01T03:20:11Z", for JSON.
std::string isoTime(std::int64_t ms);
// "45s", "12m 05s", "3h 07m", "2d 04h".
std::string adminDuration(std::int64_t ms);
} // namespace breloportal
