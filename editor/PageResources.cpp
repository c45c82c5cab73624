/*
 * Helpers that turn a request URL into a file name and raw bytes into a typed resource. They keep
 * no state between calls.
 */
#include "editor/PageResources.h"

namespace qv::plate
{
juce::String fileNameFromUrl(const juce::String& url, const juce::String& defaultName)
{
    const juce::String path = url.upToFirstOccurrenceOf("?", false, false);
    // Decoding follows the query cut, so an encoded question mark stays in the name, and precedes
    // the directory cut, so an encoded slash still separates: "/a%2Fb.js?v=1" gives "b.js".
    const juce::String decoded = juce::URL::removeEscapeChars(path);
    const juce::String name = decoded.fromLastOccurrenceOf("/", false, false);
    return name.isEmpty() ? defaultName : name;
}

Resource makeResource(const void* data, size_t size, const juce::String& fileName)
{
    Resource resource;
    const auto* bytes = static_cast<const std::byte*>(data);
    resource.data.assign(bytes, bytes + size);
    resource.mimeType = mimeTypeFor(fileName);
    return resource;
}

juce::String mimeTypeFor(const juce::String& fileName)
{
    // "Logo.SVG" gives "svg"; a name without a dot is compared whole.
    const juce::String extension = fileName.fromLastOccurrenceOf(".", false, false).toLowerCase();
    struct Entry
    {
        const char* extension;
        const char* mimeType;
    };
    static constexpr Entry table[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"woff2", "font/woff2"},
    };
    for (const auto& entry : table)
        if (extension == entry.extension)
            return entry.mimeType;
    return "application/octet-stream";
}
} // namespace qv::plate
