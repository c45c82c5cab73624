#include "link/ListenerCounts.h"

#include "link/RoomWords.h"

#include <charconv>

namespace qvbrelo
{

bool parseListeners(const std::string& text, ListenerCounts& counts)
{
    static const std::string marker = std::string("\"type\":\"") + words::kListeners + "\"";
    if (text.find(marker) == std::string::npos)
        return false;
    if (text.find("\"n\":") == std::string::npos)
        return false;
    counts.n = jsonInt(text, "n", 0);
    counts.flac = jsonInt(text, "flac", -1);
    counts.opus = jsonInt(text, "opus", -1);
    return true;
}

int jsonInt(const std::string& text, const char* key, int fallback)
{
    const std::string pattern = std::string("\"") + key + "\":";
    const auto at = text.find(pattern);
    if (at == std::string::npos)
        return fallback;
    const char* first = text.c_str() + at + pattern.size();
    const char* last = text.c_str() + text.size();
    while (first != last && (*first == ' ' || *first == '\t' || *first == '\n' || *first == '\r' ||
                             *first == '\v' || *first == '\f'))
        ++first;
    // As atoi: an optional sign, then the longest run of digits; no digit reads as 0.
    const char* sign = first;
    if (first != last && (*first == '+' || *first == '-'))
        ++first;
    if (first == last || *first < '0' || *first > '9')
        return 0;
    // A count outside int's range is no count at all: wrapping would turn 4294967296 into 0 and
    // pause a track that has listeners.
    int value = 0;
    const auto result = std::from_chars(*sign == '-' ? sign : first, last, value);
    if (result.ec != std::errc())
        return fallback;
    return value;
}

} // namespace qvbrelo
