/*
 * Converts frames and resource messages to and from the bytes that travel between the plug-in and
 * its helper. A resource message is encoded first and then wrapped by encodeFrame; at the other
 * end, feed collects whatever the socket delivers and next is called repeatedly until it has no
 * complete frame left. All integers are 32-bit little-endian.
 */
#include "editor/webview/WebViewFrames.h"

namespace qv::webview
{
namespace
{
void putU32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xffu));
}

uint32_t getU32(std::string_view in, size_t at)
{
    uint32_t value = 0;
    // Starts from the highest byte, so 2c 01 00 00 reads as 300. The cast to uint8_t keeps bytes
    // from 0x80 up from being sign-extended. Callers check that four bytes are there.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
    return value;
}
} // namespace

std::string encodeFrame(FrameKind kind, std::string_view payload)
{
    std::string out;
    out.reserve(5 + payload.size());
    // The length counts the kind byte too: a payload of 3 bytes gives length 4 and 8 bytes in all.
    putU32(out, static_cast<uint32_t>(payload.size() + 1));
    out.push_back(static_cast<char>(kind));
    out.append(payload);
    return out;
}

void FrameReader::feed(const char* data, size_t size)
{
    if (broken)
        return;
    // Drop what has been consumed before growing, so a long session does not keep every byte.
    if (readPos > 0 && readPos >= buffer.size() / 2)
    {
        buffer.erase(0, readPos);
        readPos = 0;
    }
    buffer.append(data, size);
}

std::optional<Frame> FrameReader::next()
{
    if (broken || buffer.size() - readPos < 4)
        return std::nullopt;
    const uint32_t length = getU32(buffer, readPos);
    // Zero is corrupt as well, since even an empty payload has its kind byte; it would also make
    // length - 1 wrap below.
    if (length == 0 || length > maxFrameBytes)
    {
        broken = true;
        return std::nullopt;
    }
    // An incomplete frame leaves readPos alone, so the next call reads the same length again once
    // more bytes have come.
    if (buffer.size() - readPos - 4 < length)
        return std::nullopt;
    Frame frame;
    frame.kind = static_cast<FrameKind>(buffer[readPos + 4]);
    frame.payload.assign(buffer, readPos + 5, length - 1);
    readPos += 4 + length;
    return frame;
}

std::string encodeResourceRequest(const ResourceRequest& request)
{
    std::string out;
    putU32(out, request.id);
    out.append(request.url);
    return out;
}

std::optional<ResourceRequest> decodeResourceRequest(std::string_view payload)
{
    if (payload.size() < 4)
        return std::nullopt;
    return ResourceRequest{getU32(payload, 0), std::string(payload.substr(4))};
}

// id, found flag, MIME length, MIME type, then the body to the end.
std::string encodeResourceReply(const ResourceReply& reply)
{
    std::string out;
    out.reserve(9 + reply.mimeType.size() + reply.data.size());
    putU32(out, reply.id);
    out.push_back(reply.found ? '\1' : '\0');
    putU32(out, static_cast<uint32_t>(reply.mimeType.size()));
    out.append(reply.mimeType);
    out.append(reply.data);
    return out;
}

std::optional<ResourceReply> decodeResourceReply(std::string_view payload)
{
    if (payload.size() < 9)
        return std::nullopt;
    ResourceReply reply;
    reply.id = getU32(payload, 0);
    reply.found = payload[4] != '\0';
    const size_t mimeLength = getU32(payload, 5);
    // Compares with what follows the 9 fixed bytes, which the check above guarantees, so the
    // subtraction cannot wrap.
    if (mimeLength > payload.size() - 9)
        return std::nullopt;
    reply.mimeType = std::string(payload.substr(9, mimeLength));
    reply.data = std::string(payload.substr(9 + mimeLength));
    return reply;
}
} // namespace qv::webview
