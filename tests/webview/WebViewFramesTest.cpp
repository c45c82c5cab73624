/*
 * Checks the byte format spoken between the editor and its helper. Encoded frames go into a
 * FrameReader in pieces of various sizes and must come out whole and in order, while an impossible
 * length puts the reader into a failed state. The resource request and reply messages, which
 * travel as frame payloads, are tested for round trips and for truncated input.
 */
#include "editor/webview/WebViewFrames.h"

#include <gtest/gtest.h>

using namespace qv::webview;

namespace
{
// Takes the frames that are complete so far; a partly received one stays in the reader for the
// next feed.
std::vector<Frame> drain(FrameReader& reader)
{
    std::vector<Frame> frames;
    while (auto frame = reader.next())
        frames.push_back(std::move(*frame));
    return frames;
}
} // namespace

TEST(WebViewFrames, FramesSurviveAnySplitOfTheStream)
{
    // The length is given because the text contains zero bytes, the first of which would otherwise
    // end it. The 29 bytes are the 28 written and the literal's terminator.
    const std::string binary("\0\x01\xff payload with zero bytes\0", 29);
    const std::string stream = encodeFrame(FrameKind::evaluate, "emit('a');") +
                               encodeFrame(FrameKind::pageMessage, "") +
                               encodeFrame(FrameKind::resourceReply, binary);
    // Single bytes split every header, 3 and 7 cut at shifting places, and the full size delivers
    // all three frames in one feed.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, stream.size()})
    {
        FrameReader reader;
        std::vector<Frame> frames;
        for (size_t at = 0; at < stream.size(); at += piece)
        {
            reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
            for (auto& frame : drain(reader))
                frames.push_back(std::move(frame));
        }
        ASSERT_EQ(frames.size(), 3u) << "piece " << piece;
        EXPECT_EQ(frames[0].kind, FrameKind::evaluate);
        EXPECT_EQ(frames[0].payload, "emit('a');");
        EXPECT_EQ(frames[1].kind, FrameKind::pageMessage);
        EXPECT_EQ(frames[1].payload, "");
        EXPECT_EQ(frames[2].kind, FrameKind::resourceReply);
        EXPECT_EQ(frames[2].payload, binary);
        EXPECT_FALSE(reader.failed());
    }
}

TEST(WebViewFrames, LengthIsLittleEndianAndCountsTheKindByte)
{
    // A payload of 300 makes the length need two bytes, so their order becomes visible. The total
    // is 4 length bytes, 1 kind byte and 300 payload bytes.
    const std::string bytes = encodeFrame(FrameKind::navigate, std::string(300, 'x'));
    ASSERT_EQ(bytes.size(), 305u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x2du); // 301 = 0x012d
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0x01u);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(bytes[4], 'N');
}

TEST(WebViewFrames, CorruptLengthsStopTheReader)
{
    struct Case
    {
        const char* name;
        std::string header;
    };
    // Zero is impossible because the length includes the kind byte.
    const Case cases[] = {
        {"zero length", std::string("\0\0\0\0", 4)},
        {"beyond the limit", std::string("\x01\x00\x00\x04", 4)}, // 64 MiB + 1
    };
    for (const auto& c : cases)
    {
        FrameReader reader;
        reader.feed(c.header.data(), c.header.size());
        // A valid frame after the bad header must not revive the reader: once a length is wrong,
        // the next frame's start is unknown.
        const std::string good = encodeFrame(FrameKind::navigate, "later");
        reader.feed(good.data(), good.size());
        EXPECT_FALSE(reader.next().has_value()) << c.name;
        EXPECT_TRUE(reader.failed()) << c.name;
    }
}

TEST(WebViewFrames, ResourceMessagesRoundTrip)
{
    // The id has its top bit set and four different bytes, so a lost or sign-extended byte would
    // show.
    const ResourceRequest request{0xa1b2c3d4u, "brelo://brelo.backend/brand.css?v=2"};
    const auto decodedRequest = decodeResourceRequest(encodeResourceRequest(request));
    ASSERT_TRUE(decodedRequest);
    EXPECT_EQ(decodedRequest->id, request.id);
    EXPECT_EQ(decodedRequest->url, request.url);

    // The data contains zero bytes, which must not cut it short.
    const ResourceReply reply{7, true, "font/woff2", std::string("wOF2\0\0\x01", 7)};
    const auto decodedReply = decodeResourceReply(encodeResourceReply(reply));
    ASSERT_TRUE(decodedReply);
    EXPECT_EQ(decodedReply->id, 7u);
    EXPECT_TRUE(decodedReply->found);
    EXPECT_EQ(decodedReply->mimeType, "font/woff2");
    EXPECT_EQ(decodedReply->data, reply.data);

    const auto notFound = decodeResourceReply(encodeResourceReply({9, false, "", ""}));
    ASSERT_TRUE(notFound);
    EXPECT_FALSE(notFound->found);
    EXPECT_TRUE(notFound->data.empty());
}

TEST(WebViewFrames, TruncatedResourceMessagesAreRejected)
{
    const std::string reply = encodeResourceReply({1, true, "text/html; charset=utf-8", "<p>"});
    EXPECT_FALSE(decodeResourceRequest("abc"));
    EXPECT_FALSE(decodeResourceReply(reply.substr(0, 8)));
    // The MIME length claims more bytes than the payload has.
    EXPECT_FALSE(decodeResourceReply(reply.substr(0, 12)));
}
