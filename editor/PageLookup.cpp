/*
 * Reduces a request URL to a bare file name, looks it up in the fixed pageFiles table and returns
 * a copy of the embedded bytes; an unlisted name or absent data gives nullopt.
 */
#include "editor/PageLookup.h"

#include "BinaryData.h"

namespace qv::plate
{
std::optional<Resource> findResource(const juce::String& url)
{
    const juce::String fileName = fileNameFromUrl(url, defaultDocument);
    for (const auto& file : pageFiles)
    {
        if (fileName != file.fileName)
            continue;
        int size = 0;
        const char* bytes = BinaryData::getNamedResource(file.resourceName, size);
        if (bytes == nullptr)
            return std::nullopt;
        return makeResource(bytes, static_cast<size_t>(size), fileName);
    }
    return std::nullopt;
}
} // namespace qv::plate
