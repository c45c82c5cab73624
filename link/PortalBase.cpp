/*
 * Works out which portal base URL applies: the environment variable first, then the first line of
 * a setting file under the user's config directory, then the built-in default. choosePortalBase
 * holds that order and touches neither environment nor disk; currentPortalBase feeds it fresh
 * values on each call. PortalSettingWatch gives the same answer for repeated callers, rereading
 * the file only when its path, time or size changes, and hands out the note about a rejected
 * setting once.
 */
#include "link/PortalBase.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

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
    // No newline here, as the caller has already cut the text at the first one; the carriage
    // return covers files with CRLF line ends. For " ab " first is 1 and the last match 2, giving
    // length 2.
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
    // A file shorter than the buffer sets the stream's fail bit, which is expected; gcount still
    // tells how many bytes arrived.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}
} // namespace

std::string portalSettingPath(const char* xdgConfigHome, const char* home)
{
    // A relative or empty value counts as unset and falls through to HOME.
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
        return std::string(xdgConfigHome) + "/am-brelo/portal.url";
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/am-brelo/portal.url";
    return {};
}

std::string portalCaPath(const char* xdgConfigHome, const char* home)
{
    auto path = portalSettingPath(xdgConfigHome, home);
    // Relies on both possible paths ending in "url": the last three characters are swapped, so
    // portal.url becomes portal.ca in the same directory.
    if (!path.empty())
        path.replace(path.size() - 3, 3, "ca");
    return path;
}

std::string currentPortalCa()
{
    const auto path = portalCaPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, so the result
    // is then empty.
    return !path.empty() && std::filesystem::is_regular_file(path, error) ? path : std::string();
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
    // Read as unsigned char, since with a signed char bytes from 0x80 up would be negative and
    // fail the first test.
    for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return false;
    // A delimiter at position 0 means there is no host, as when rest is "/a"; without any
    // delimiter the search gives npos, which passes.
    return !rest.empty() && rest.find_first_of("/?#") != 0;
}

PortalBase choosePortalBase(const char* variable, const std::optional<std::string>& setting,
                            const std::string& settingPath, const std::string& builtIn)
{
    if (variable != nullptr && *variable != '\0')
        return {withoutTrailingSlashes(variable), {}};
    if (setting)
    {
        // Without a newline find returns npos and substr keeps the whole text. A blank first line
        // counts as no setting and leaves no note.
        const auto line = trimmed(setting->substr(0, setting->find('\n')));
        if (!line.empty())
        {
            const auto url = withoutTrailingSlashes(line);
            if (isPortalUrl(url))
                return {url, {}};
            // The file's name last: a status line too narrow for all of it cuts the middle.
            return {withoutTrailingSlashes(builtIn),
                    "Portal setting ignored, not an http:// or https:// URL: " + settingPath};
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

PortalBase PortalSettingWatch::current()
{
    std::lock_guard lock(mutex);
    return currentLocked();
}

std::string PortalSettingWatch::takeNote()
{
    std::lock_guard lock(mutex);
    currentLocked();
    return std::exchange(pendingNote, {});
}

// The caller must hold mutex, as this reads and rewrites the cached fields.
PortalBase PortalSettingWatch::currentLocked()
{
    const char* variable = std::getenv("QVBRELO_BASE");
    if (variable != nullptr && *variable != '\0')
        return choosePortalBase(variable, std::nullopt, {}, builtIn);
    const auto where = portalSettingPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    std::error_code error;
    const auto when =
        where.empty() ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(where, error);
    if (where.empty() || error)
    {
        // Forgetting the earlier read makes a file that comes back with the same time and size be
        // read again, and a note about the vanished file is dropped.
        read = false;
        pendingNote.clear();
        return choosePortalBase(nullptr, std::nullopt, where, builtIn);
    }
    const auto bytes = std::filesystem::file_size(where, error);
    // The size is compared too, so an edit that leaves the timestamp equal still shows when it
    // changes the length.
    if (read && where == path && when == stamp && !error && bytes == size)
        return cached;
    path = where;
    stamp = when;
    size = error ? 0 : bytes;
    read = true;
    cached = choosePortalBase(nullptr, readFile(where), where, builtIn);
    // Set only on a reread, so a note already taken does not return until the file is read again.
    pendingNote = cached.note;
    return cached;
}
} // namespace qvbrelo
