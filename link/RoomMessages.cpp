#include "link/RoomMessages.h"

#include <cstdlib>

namespace qvbrelo
{

bool parseListeners(const std::string& text, ListenerCounts& counts)
{
    if (text.find("\"type\":\"listeners\"") == std::string::npos)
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
    // atoi semantics on purpose, including its lack of a range check; c_str() stops it at the end.
    return std::atoi(text.c_str() + at + pattern.size());
}

} // namespace qvbrelo
