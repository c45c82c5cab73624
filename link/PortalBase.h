#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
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

// portal.ca beside the portal setting: PEM certificates the user trusts for the portal besides the
// system's (a private or self-signed portal); empty when neither variable gives a folder.
std::string portalCaPath(const char* xdgConfigHome, const char* home);

// That file's path when it exists in this process's environment, read where a connection needs it;
// empty otherwise.
std::string currentPortalCa();

// An http:// or https:// URL with a host, no blank or control character, at most 2048 characters.
bool isPortalUrl(const std::string& url);

// QVBRELO_BASE (`variable`) when set and not empty, as it stands; otherwise the first line of the
// setting file (`setting`, nullopt when there is none), trimmed, when it is a portal URL (a bad one
// is ignored with a note); otherwise `builtIn`. Trailing slashes are removed in every case.
PortalBase choosePortalBase(const char* variable, const std::optional<std::string>& setting,
                            const std::string& settingPath, const std::string& builtIn);

// The same choice from this process's environment and the setting file, read afresh on each call.
PortalBase currentPortalBase(const std::string& builtIn);

// The setting as currentPortalBase chooses it, with the file read again only when its modification
// time or size changed, and the note about a passed-over setting handed out once per reading.
// Any thread.
class PortalSettingWatch
{
public:
    explicit PortalSettingWatch(std::string builtInBase) : builtIn(std::move(builtInBase)) {}

    PortalBase current();
    // Looks at the setting (as current() does) and returns the note of a bad setting read since the
    // last call, once; empty when there is none.
    std::string takeNote();

private:
    PortalBase currentLocked();

    std::mutex mutex;
    const std::string builtIn;
    // Guarded by mutex: the file version last read and what it gave.
    std::string path;
    std::filesystem::file_time_type stamp{};
    std::uintmax_t size = 0;
    bool read = false;
    PortalBase cached;
    std::string pendingNote;
};
} // namespace qvbrelo
