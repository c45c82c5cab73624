/*
 * Converts between role text and RoleSet, and decides which requests a process answers. roleText
 * writes the roles in a fixed order, so "edge,api" comes back as "api,edge".
 */
#include "service/core/Roles.h"

#include "service/core/Text.h"

namespace breloportal
{
std::optional<RoleSet> parseRoles(const std::string& text, std::string& error)
{
    // A default RoleSet has every role on, so parsing must start from none.
    RoleSet out{false, false, false};
    std::size_t at = 0;
    bool any = false;
    // With <= an empty text, or the end of "api,", still yields an empty item, which is refused as
    // an unknown role.
    while (at <= text.size())
    {
        auto end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const auto item = lower(trim(std::string_view(text).substr(at, end - at)));
        // The default RoleSet is all roles, so "all" wins wherever it stands in the list.
        if (item == "all")
            out = RoleSet{};
        else if (item == "api")
            out.api = true;
        else if (item == "ingest")
            out.ingest = true;
        else if (item == "edge")
            out.edge = true;
        else
        {
            error = "needs all, or api, ingest and edge separated by commas, not \"" + item + "\"";
            return std::nullopt;
        }
        any = true;
        at = end + 1;
    }
    if (!any)
    {
        error = "needs a role";
        return std::nullopt;
    }
    return out;
}

std::string roleText(const RoleSet& roles)
{
    if (roles.all())
        return "all";
    std::string out;
    for (const auto& [on, name] :
         {std::pair{roles.api, "api"}, {roles.ingest, "ingest"}, {roles.edge, "edge"}})
        if (on)
            out.append(out.empty() ? "" : ",").append(name);
    return out;
}

bool roleServes(const RoleSet& roles, std::string_view path, bool upgrade)
{
    // Upgrades are settled before the ordinary paths, so /metrics as a handshake needs the api
    // role. Any path other than the two socket paths falls to api too.
    if (upgrade)
        return path == "/ingest" ? roles.ingest : path == "/listen" ? roles.edge : roles.api;
    if (path == "/metrics" || path == "/healthz")
        return true;
    // The listening page and its files go with the listener sockets as well as with the API.
    if (path.starts_with("/l/") || path.starts_with("/listen/") || path == "/favicon.ico")
        return roles.api || roles.edge;
    return roles.api;
}
} // namespace breloportal
