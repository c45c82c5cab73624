#pragma once
// The listening page's files, read from a folder by a fixed list of names (never a path from a request).
#include <map>
#include <optional>
#include <string>

namespace breloportal
{
class PageFiles
{
public:
    explicit PageFiles(std::string dir) : folder(std::move(dir)) {}

    struct File
    {
        std::string body;
        std::string mime;
    };
    // name is the last path segment under /listen/, or "listen.html" for the page itself.
    std::optional<File> get(const std::string& name) const;

private:
    std::string folder;
};
} // namespace breloportal
