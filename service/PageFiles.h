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

    // What the listening page may load and run. Listeners' chat is shown as text; should markup ever
    // slip into the page, the browser still runs no script but the page's own files. The WebAssembly
    // decoders compile their code in the page ('wasm-unsafe-eval', which allows no JavaScript eval).
    // The socket goes to this origin; ws: and wss: are named too because older Safari releases do
    // not count them as 'self'.
    static constexpr const char* securityPolicy =
        "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; font-src 'self'; "
        "img-src 'self'; connect-src 'self' ws: wss:; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'";

private:
    std::string folder;
};
} // namespace breloportal
