#pragma once

#include <optional>
#include <string>

namespace qvbrelo
{
// Where the portal is, for the portal client and the ingest link alike.
struct PortalBase
{
    std::string url;  // the origin every path is resolved against, without trailing slashes
    std::string note; // why the user's setting was passed over; empty when it was not
};

// $XDG_CONFIG_HOME/am-brelo/portal.url, or ~/.config/am-brelo/portal.url when the variable is unset
// or not absolute; empty when neither gives a folder.
std::string portalSettingPath(const char* xdgConfigHome, const char* home);

// An http:// or https:// URL with a host, no blank or control character, at most 2048 characters.
bool isPortalUrl(const std::string& url);

// QVBRELO_BASE (`variable`) when set and not empty, as it stands; otherwise the first line of the
// setting file (`setting`, nullopt when there is none), trimmed, when it is a portal URL (a bad one
// is ignored with a note); otherwise `builtIn`. Trailing slashes are removed in every case.
PortalBase choosePortalBase(const char* variable, const std::optional<std::string>& setting,
                            const std::string& settingPath, const std::string& builtIn);

// The same choice from this process's environment and the setting file, read afresh on each call.
PortalBase currentPortalBase(const std::string& builtIn);
} // namespace qvbrelo
