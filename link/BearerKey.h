#pragma once

#include <string>
#include <string_view>

namespace qvbrelo
{

// The device key as it goes after "Bearer " in an Authorization header: CR, LF and NUL removed, since
// a line break would start a header of its own. The portal client and the ingest link both send the
// key through this, so a key the portal accepts is never refused by the link.
inline std::string bearerKey(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (const char c : key)
        if (c != '\r' && c != '\n' && c != '\0')
            out.push_back(c);
    return out;
}

} // namespace qvbrelo
