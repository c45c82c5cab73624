/*
 * Tells PostgreSQL URLs from SQLite file names by their scheme, whatever its case, and blanks the
 * passwords in such a URL, leaving its other text alone.
 */
#include "service/StoreSpec.h"

#include "service/Text.h"

namespace breloportal
{
bool isPostgresSpec(const std::string& spec)
{
    const auto l = lower(spec);
    return l.starts_with("postgresql://") || l.starts_with("postgres://");
}

std::string maskedSpec(const std::string& spec)
{
    if (!isPostgresSpec(spec))
        return spec;
    std::string out = spec;
    const auto start = out.find("://") + 3;
    // user:password@host — the last '@' before the path ends the user part.
    const auto pathAt = out.find_first_of("/?", start);
    const auto at = out.rfind('@', pathAt == std::string::npos ? std::string::npos : pathAt);
    if (at != std::string::npos && at >= start)
    {
        // The colon must stand before the '@', or a port's colon would be taken: u:pw@h becomes
        // u:***@h, while u@h:5432 stays as it is.
        const auto colon = out.find(':', start);
        if (colon != std::string::npos && colon < at)
            out.replace(colon + 1, at - colon - 1, "***");
    }
    // ?password=... or &password=...
    for (std::size_t from = 0;;)
    {
        const auto q = out.find_first_of("?&", from);
        if (q == std::string::npos)
            break;
        const auto name = q + 1;
        if (lower(out.substr(name, 9)) == "password=")
        {
            const auto end = out.find('&', name);
            const auto valueAt = name + 9;
            out.replace(valueAt, (end == std::string::npos ? out.size() : end) - valueAt, "***");
        }
        // Resuming just past the separator moves the search forward each round, so it ends even
        // when nothing was replaced.
        from = name;
    }
    return out;
}
} // namespace breloportal
