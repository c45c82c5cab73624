/*
 * Decides which portal URL the process uses: the environment variable, then the first line of a
 * per-user file, then the built-in default. currentPortalBase() gathers the environment and the
 * file and leaves the decision to choosePortalBase(), which works from its arguments alone. Only
 * the file's value goes through isPortalUrl(), and a rejected one yields the default with a note.
 */
#include "link/PortalBase.h"

#include <cstdlib>
#include <fstream>

namespace qvbrelo
{
namespace
{
std::string withoutTrailingSlashes(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string trimmed(const std::string& text)
{
    // The line feed is not listed, as the caller has already cut the text at the first one; '\r'
    // drops the end of a CRLF line.
    const auto blank = " \t\r\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // A setting is one short line: what lies beyond the first few kilobytes is never read.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A shorter file fails the read at its end, yet gcount() still tells how much arrived; the
    // unused rest of the buffer is cut off.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}
} // namespace

std::string portalSettingPath(const char* xdgConfigHome, const char* home)
{
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
        return std::string(xdgConfigHome) + "/am-brelo/portal.url";
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/am-brelo/portal.url";
    return {};
}

bool isPortalUrl(const std::string& url)
{
    // Longer than any origin with a path prefix needs to be; also bounds what a broken file can do.
    if (url.size() > 2048)
        return false;
    std::string rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as control
    // characters.
    for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return !rest.empty() && rest.find_first_of("/?#") != 0;
}

PortalBase choosePortalBase(const char* variable, const std::optional<std::string>& setting,
                            const std::string& settingPath, const std::string& builtIn)
{
    if (variable != nullptr && *variable != '\0')
        return {withoutTrailingSlashes(variable), {}};
    if (setting)
    {
        // Only the first line counts: when it is blank, the default is used without a note, even
        // if a URL follows below it.
        const auto line = trimmed(setting->substr(0, setting->find('\n')));
        if (!line.empty())
        {
            const auto url = withoutTrailingSlashes(line);
            if (isPortalUrl(url))
                return {url, {}};
            return {withoutTrailingSlashes(builtIn), "Ignored the portal setting in " + settingPath +
                                                         ": it is not an http:// or https:// URL."};
        }
    }
    return {withoutTrailingSlashes(builtIn), {}};
}

PortalBase currentPortalBase(const std::string& builtIn)
{
    const char* variable = std::getenv("QVBRELO_BASE");
    if (variable != nullptr && *variable != '\0')
        return choosePortalBase(variable, std::nullopt, {}, builtIn);
    const auto path = portalSettingPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    return choosePortalBase(nullptr, path.empty() ? std::nullopt : readFile(path), path, builtIn);
}
} // namespace qvbrelo
