#include "link/RoomMessages.h"

#include <charconv>

namespace qvbrelo
{

bool parseListeners(const std::string& text, ListenerCounts& counts)
{
    if (text.find("\"type\":\"listeners\"") == std::string::npos)
        return false;
    // Without a readable total the message says nothing reliable: no field is touched.
    constexpr int unreadable = -2;
    const int n = jsonInt(text, "n", unreadable);
    if (n < 0)
        return false;
    counts.n = n;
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
    while (first != last && (*first == ' ' || *first == '\t' || *first == '\n' || *first == '\r'))
        ++first;
    // A count outside int's range or not a number is no count at all: wrapping would turn
    // 4294967296 into 0 and pause a track that has listeners.
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end == first)
        return fallback;
    return value;
}

} // namespace qvbrelo
