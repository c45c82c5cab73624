#pragma once
// The listening page's files, read from a folder by a fixed list of names (never a path from a request).
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
    // Sockets go to this origin only: 'self', and the public URL's host named as wss: (and ws: when
    // it is http) for browsers that do not count sockets as 'self'. publicUrl is the origin of
    // listening links; one that is not a plain http(s) origin adds nothing but 'self'.
    static std::string securityPolicy(std::string_view publicUrl);

private:
    std::string folder;
};
} // namespace breloportal
