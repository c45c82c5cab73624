/*
 * Checks the path from a request URL to the bytes and MIME type that answer it. A URL is reduced
 * to a bare file name, that name is looked up among the embedded files, and the extension picks
 * the type. The string rules and the copying of bytes are pinned on their own first, then
 * findResource is run end to end against the source files under BRELO_SOURCE_DIR. The BinaryData
 * tables must also match pageFiles index for index.
 */
#include "editor/PageLookup.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

using namespace qv::plate;

TEST(PageMime, ExtensionTable)
{
    // The extension is what follows the last dot, compared without regard to case. So
    // "page.tar.gz" is judged by "gz" and "archive.html.bak" by "bak", and both fall back to the
    // octet-stream type.
    const std::pair<const char*, const char*> cases[] = {
        {"brelo.html", "text/html; charset=utf-8"},
        {"brelo-glue.js", "text/javascript; charset=utf-8"},
        {"brand.css", "text/css; charset=utf-8"},
        {"state.json", "application/json"},
        {"studio-quorvik-logo.svg", "image/svg+xml"},
        {"LOGO.SVG", "image/svg+xml"},
        {"shot.png", "image/png"},
        {"photo.jpg", "image/jpeg"},
        {"photo.JPEG", "image/jpeg"},
        {"Inter-400.woff2", "font/woff2"},
        {"README", "application/octet-stream"},
        {"page.tar.gz", "application/octet-stream"},
        {"archive.html.bak", "application/octet-stream"},
        {"html", "text/html; charset=utf-8"}, // no dot: the whole name is the extension
        {"", "application/octet-stream"},
    };
    for (const auto& [fileName, mime] : cases)
        EXPECT_EQ(mimeTypeFor(fileName), mime) << fileName;
}

TEST(PageUrl, FileNameFromUrl)
{
    // The query must not take part in the search for the last slash: "/?x=/y.js" reduces to "/"
    // and yields the fallback, not "y.js". A path that ends in a slash leaves an empty name, which
    // also yields the fallback.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "brelo.html"},
        {"", "brelo.html"},
        {"/qv-ledmeter.js?v=2", "qv-ledmeter.js"},
        {"/fonts/Inter-600.woff2", "Inter-600.woff2"},
        {"/any/dir/brand.css", "brand.css"},
        {"brand.css", "brand.css"},
        {"/brand%2Ecss", "brand.css"},
        {"/dir%2Fbrand.css", "brand.css"}, // decoded before the last "/" is taken
        {"/any/dir/", "brelo.html"},
        {"/?x=/y.js", "brelo.html"},
        {"/a+b.css", "a b.css"},
        {"/x.js#top", "x.js#top"}, // a fragment is not special
    };
    for (const auto& [url, name] : cases)
        EXPECT_EQ(fileNameFromUrl(url, "brelo.html"), name) << "'" << url << "'";
}

TEST(PageResource, MakeResourceOwnsACopy)
{
    // The zero in the middle shows that the length comes from the size argument and not from a
    // terminator; a string copy would stop after one byte.
    char bytes[] = {'a', '\0', 'c'};
    const Resource resource = makeResource(bytes, sizeof bytes, "x.woff2");
    // Changing the source after the call exposes a resource that still points at the caller's
    // buffer.
    bytes[0] = 'z';
    ASSERT_EQ(resource.data.size(), 3u);
    EXPECT_EQ(resource.data[0], std::byte{'a'});
    EXPECT_EQ(resource.data[1], std::byte{0});
    EXPECT_EQ(resource.mimeType, "font/woff2");
}

namespace
{
// Maps an embedded name back to its file on disk. For "Inter-600.woff2" the text between the first
// dash and the first dot is "600", which gives "inter-latin-600-normal.woff2"; other names sit
// directly in the page folder.
juce::File sourceOf(const juce::String& fileName)
{
    const juce::File root(BRELO_SOURCE_DIR);
    if (fileName.startsWith("Inter-"))
        return root.getChildFile(
            "node_modules/@fontsource/inter/files/inter-latin-" +
            fileName.fromFirstOccurrenceOf("-", false, false).upToFirstOccurrenceOf(".", false, false) +
            "-normal.woff2");
    return root.getChildFile("page").getChildFile(fileName);
}
} // namespace

// Every embedded file is served under its name with the bytes of its source file.
TEST(PageLookup, ServesEveryEmbeddedFile)
{
    for (const auto& file : pageFiles)
    {
        const auto resource = findResource(juce::String("/") + file.fileName);
        ASSERT_TRUE(resource.has_value()) << file.fileName;
        juce::MemoryBlock expected;
        ASSERT_TRUE(sourceOf(file.fileName).loadFileAsData(expected)) << file.fileName;
        // An empty source file would let the size and byte comparisons pass without proving
        // anything.
        ASSERT_GT(expected.getSize(), 0u);
        EXPECT_EQ(resource->data.size(), expected.getSize()) << file.fileName;
        EXPECT_EQ(std::memcmp(resource->data.data(), expected.getData(), expected.getSize()), 0)
            << file.fileName;
        EXPECT_EQ(resource->mimeType, mimeTypeFor(file.fileName));
    }
}

TEST(PageLookup, RequestsAndAnswers)
{
    struct Case
    {
        const char* url;
        const char* fileName; // nullptr: no resource
        const char* mime;
    };
    // Lookup is case-sensitive, unlike the extension table: "/BRAND.CSS" finds nothing although
    // its extension has a known type.
    const Case cases[] = {
        {"/", "brelo.html", "text/html; charset=utf-8"},
        {"", "brelo.html", "text/html; charset=utf-8"},
        {"/qv-ledmeter.js?v=2", "qv-ledmeter.js", "text/javascript; charset=utf-8"},
        {"/fonts/Inter-600.woff2", "Inter-600.woff2", "font/woff2"},
        {"/brand%2Ecss", "brand.css", "text/css; charset=utf-8"},
        {"/missing.png", nullptr, nullptr},
        {"/BRAND.CSS", nullptr, nullptr},
        {"/Brand.css", nullptr, nullptr},
        {"/brelo_html", nullptr, nullptr}, // resource names are not file names
    };
    for (const auto& c : cases)
    {
        const auto resource = findResource(c.url);
        if (c.fileName == nullptr)
        {
            EXPECT_FALSE(resource.has_value()) << c.url;
            continue;
        }
        ASSERT_TRUE(resource.has_value()) << c.url;
        EXPECT_EQ(resource->mimeType, c.mime) << c.url;
        EXPECT_EQ(resource->data.size(), static_cast<size_t>(sourceOf(c.fileName).getSize())) << c.url;
    }
}

TEST(PageLookup, BinaryDataTablesFollowTheFileOrder)
{
    // Fatal on a mismatch, because the loop uses pageFiles' indexes to read the BinaryData arrays.
    ASSERT_EQ(BinaryData::namedResourceListSize, static_cast<int>(pageFiles.size()));
    for (size_t i = 0; i < pageFiles.size(); ++i)
    {
        EXPECT_STREQ(BinaryData::namedResourceList[i], pageFiles[i].resourceName);
        EXPECT_STREQ(BinaryData::originalFilenames[i], pageFiles[i].fileName);
    }
}
