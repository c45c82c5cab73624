/*
 * Reads the listening page's files from one folder and builds the Content-Security-Policy text
 * that goes with them. get accepts only names in its table, which also supplies the MIME type, and
 * reads the file from disk on every call. securityPolicy is independent of the folder: it works
 * from the public URL alone.
 */
#include "service/api/PageFiles.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace breloportal
{
std::optional<PageFiles::File> PageFiles::get(const std::string& name) const
{
    // A new page file needs an entry here, or get treats it as absent even when it is in the
    // folder.
    static const std::map<std::string, std::string> known = {
        {"listen.html", "text/html; charset=utf-8"},
        {"listen.css", "text/css; charset=utf-8"},
        {"listen.js", "text/javascript; charset=utf-8"},
        {"listen-player.js", "text/javascript; charset=utf-8"},
        {"listen-adapt.js", "text/javascript; charset=utf-8"},
        {"listen-worklet.js", "text/javascript; charset=utf-8"},
        {"listen-jitter.mjs", "text/javascript; charset=utf-8"},
        {"icon.svg", "image/svg+xml"},
        {"missing.html", "text/html; charset=utf-8"},
        {"portal.html", "text/html; charset=utf-8"},
        // Copied beside them into the build tree's page folder (service/CMakeLists.txt):
        {"flac-decoder.min.js", "text/javascript; charset=utf-8"},
        {"opus-decoder.min.js", "text/javascript; charset=utf-8"},
        {"brand.css", "text/css; charset=utf-8"},
        {"Inter-400.woff2", "font/woff2"},
        {"Inter-500.woff2", "font/woff2"},
        {"Inter-600.woff2", "font/woff2"},
        {"Inter-700.woff2", "font/woff2"},
    };
    const auto it = known.find(name);
    if (it == known.end())
        return std::nullopt;
    std::ifstream in(folder + "/" + it->first, std::ios::binary);
    // A listed file that cannot be opened gives the same empty result as an unknown name.
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return File{text.str(), it->second};
}

std::string PageFiles::securityPolicy(std::string_view publicUrl)
{
    std::string sockets = "'self'";
    const auto scheme = publicUrl.find("://");
    if (scheme != std::string_view::npos)
    {
        const auto kind = publicUrl.substr(0, scheme);
        auto host = publicUrl.substr(scheme + 3);
        host = host.substr(0, host.find('/'));
        // Goes into a header and a policy: a host name, an IPv6 literal and a port, nothing else.
        const bool plain =
            !host.empty() && std::all_of(host.begin(), host.end(),
                                         [](char c)
                                         {
                                             // A space or semicolon would begin another source or
                                             // directive. The cast is needed because isalnum is
                                             // undefined for negative char values.
                                             return std::isalnum(static_cast<unsigned char>(c)) || c == '.' ||
                                                    c == '-' || c == ':' || c == '[' || c == ']';
                                         });
        if (plain && (kind == "https" || kind == "http"))
        {
            sockets += " wss://" + std::string(host);
            if (kind == "http")
                sockets += " ws://" + std::string(host);
        }
    }
    // default-src 'none' blocks whatever kind of load is not listed after it, so a new kind of
    // content needs its own directive.
    return "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; font-src 'self'; "
           "img-src 'self'; connect-src " +
           sockets + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}
} // namespace breloportal
