#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::webview
{
// What one frame between the plug-in and its web view helper carries.
enum class FrameKind : uint8_t
{
    // host -> helper
    navigate = 'N',        // payload: URL
    evaluate = 'J',        // payload: JavaScript source
    event = 'V',           // payload: see encodePageEvent; queued until the page has taken the one before
    resourceReply = 'R',   // payload: see encodeResourceReply
                           // helper -> host
    plugWindow = 'W',      // payload: decimal X11 window id of the helper's GtkPlug
    resourceRequest = 'Q', // payload: see encodeResourceRequest
    pageMessage = 'E',     // payload: JSON text posted by the page's backend object
};

struct Frame
{
    FrameKind kind{};
    std::string payload;
};

// A frame on the wire: 4-byte little-endian length of what follows, one kind byte, the payload.
std::string encodeFrame(FrameKind kind, std::string_view payload);

// Cuts frames out of a byte stream that arrives in arbitrary pieces.
class FrameReader
{
public:
    // A larger frame can only mean a corrupted stream; nothing we send comes near it.
    static constexpr uint32_t maxFrameBytes = 64u * 1024u * 1024u;

    void feed(const char* data, size_t size);
    // The next complete frame, if any. After a corrupt length, failed() is true and no frame comes out.
    std::optional<Frame> next();
    bool failed() const { return broken; }

private:
    std::string buffer;
    size_t readPos = 0;
    bool broken = false;
};

struct ResourceRequest
{
    uint32_t id = 0;
    std::string url;
};

struct ResourceReply
{
    uint32_t id = 0;
    bool found = false;
    std::string mimeType;
    std::string data;
};

std::string encodeResourceRequest(const ResourceRequest& request);
std::optional<ResourceRequest> decodeResourceRequest(std::string_view payload);
std::string encodeResourceReply(const ResourceReply& reply);
std::optional<ResourceReply> decodeResourceReply(std::string_view payload);
} // namespace qv::webview
