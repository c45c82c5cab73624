/*
 * Turns a requested name into a file body and MIME type by looking it up in a fixed table and
 * reading the file from the folder on each call.
 */
#include "service/PageFiles.h"

#include <fstream>
#include <sstream>

namespace breloportal
{
std::optional<PageFiles::File> PageFiles::get(const std::string& name) const
{
    static const std::map<std::string, std::string> known = {
        {"listen.html", "text/html; charset=utf-8"},
        {"listen.css", "text/css; charset=utf-8"},
        {"listen.js", "text/javascript; charset=utf-8"},
        {"listen-player.js", "text/javascript; charset=utf-8"},
        {"listen-worklet.js", "text/javascript; charset=utf-8"},
        {"listen-jitter.mjs", "text/javascript; charset=utf-8"},
        // Copied in by the set-up step (setup/listen-page.sh):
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
    // Opens the table's own key, so the request's text never becomes part of the path. A listed
    // file that cannot be opened gives the same empty result as an unknown name.
    std::ifstream in(folder + "/" + it->first, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return File{text.str(), it->second};
}
} // namespace breloportal
