/*
 * Turns a portal base URL into its WebSocket origin and appends the ingest path with the room
 * percent-encoded as the query value.
 */
#include "link/IngestUrl.h"

namespace qvbrelo
{

std::string socketRootFor(std::string base)
{
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (base.starts_with("https"))
        return "wss" + base.substr(5);
    if (base.starts_with("http"))
        return "ws" + base.substr(4);
    return base;
}

namespace
{
bool unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
} // namespace

std::string ingestUrl(std::string_view root, std::string_view room)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url(root);
    url += "/ingest?room=";
    for (const char c : room)
    {
        if (unreserved(c))
        {
            url += c;
            continue;
        }
        // A plain char may be signed, and a negative value shifted right would index outside hex.
        // A space, 0x20, becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9.
        const auto byte = static_cast<unsigned char>(c);
        url += '%';
        url += hex[byte >> 4];
        url += hex[byte & 0x0F];
    }
    return url;
}

} // namespace qvbrelo
