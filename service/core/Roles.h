#pragma once
// Which parts of the portal one process serves: api (the HTTP API, development endpoints and the
// listening page), ingest (studio sockets) and edge (listener sockets and the listening page).
#include <optional>
#include <string>
#include <string_view>

namespace breloportal
{
struct RoleSet
{
    bool api = true;
    bool ingest = true;
    bool edge = true;
    bool all() const { return api && ingest && edge; }
};

// "all", or a comma list of api, ingest and edge. On a bad text returns nullopt and sets error.
std::optional<RoleSet> parseRoles(const std::string& text, std::string& error);
std::string roleText(const RoleSet& roles);
// Whether a request for the path (without its query) belongs to these roles; /metrics and /healthz
// belong to every role. upgrade: a WebSocket handshake.
bool roleServes(const RoleSet& roles, std::string_view path, bool upgrade);
} // namespace breloportal
