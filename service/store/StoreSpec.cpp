#include "service/store/StoreSpec.h"

#include "service/core/Text.h"

#include <vector>

namespace breloportal
{
bool isPostgresSpec(const std::string& spec)
{
    const auto l = lower(spec);
    return l.starts_with("postgresql://") || l.starts_with("postgres://");
}

// The URL read as libpq reads it: scheme://[user[:password]@]hosts[/dbname][?key=value&...]. The
// credentials end at the last '@' (a password may hold '@', '/', '?', '#', '&' unescaped, so no
// character after the first one is trusted to end it); the parameters are split at '&' and '='.
std::string maskedSpec(const std::string& spec)
{
    if (!isPostgresSpec(spec))
        return spec;
    const auto start = spec.find("://") + 3;
    std::string out = spec.substr(0, start);
    auto rest = spec.substr(start);
    const auto at = rest.rfind('@');
    // Without a password in it, user@ ends before any '/' or '?': a later '@' is in the parameters.
    if (at != std::string::npos && (rest.substr(0, at).find(':') != std::string::npos ||
                                    rest.substr(0, at).find_first_of("/?") == std::string::npos))
    {
        const auto userinfo = rest.substr(0, at);
        const auto colon = userinfo.find(':');
        out += colon == std::string::npos ? userinfo : userinfo.substr(0, colon) + ":***";
        out += '@';
        rest = rest.substr(at + 1);
    }
    const auto query = rest.find('?');
    out += rest.substr(0, query);
    if (query == std::string::npos)
        return out;
    // Each parameter kept but a password's value; one whose value runs into text that is not a
    // parameter (an '&' inside the password) is hidden up to the next real parameter.
    const auto params = rest.substr(query + 1);
    std::vector<std::string> parts;
    for (std::size_t from = 0;;)
    {
        const auto amp = params.find('&', from);
        parts.push_back(params.substr(from, amp == std::string::npos ? std::string::npos : amp - from));
        if (amp == std::string::npos)
            break;
        from = amp + 1;
    }
    out += '?';
    bool hiding = false;
    bool first = true;
    for (const auto& part : parts)
    {
        const auto eq = part.find('=');
        const bool isParameter =
            eq != std::string::npos && eq > 0 && part.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") >= eq;
        if (hiding && !isParameter)
            continue;
        hiding = false;
        if (!first)
            out += '&';
        first = false;
        if (isParameter && lower(part.substr(0, eq)) == "password")
        {
            out += part.substr(0, eq) + "=***";
            hiding = true;
        }
        else
            out += part;
    }
    return out;
}
} // namespace breloportal
