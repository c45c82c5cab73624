/*
 * Decides whether a binary stream frame is well formed, and keeps the totals. checkFrame tests the
 * size before it reads a header field, then goes on to track, channels, rate and payload shape,
 * stopping at the first fault. FrameIntake::take runs that check on each frame and updates its
 * counters from the result.
 */
#include "service/rooms/FrameCheck.h"

namespace breloportal
{
namespace
{
// Reads little-endian, so the bytes 44 AC 00 00 give 44100. The casts through unsigned char keep a
// byte above 0x7F from sign-extending over the higher ones. There is no bounds check: the caller
// must know that four bytes exist at this offset.
std::uint32_t get32(std::string_view b, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::size_t get16(std::string_view b, std::size_t at)
{
    return static_cast<std::size_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// Two length-prefixed packets that fill the payload exactly, each at most 1500 bytes.
bool opusPayloadFits(std::string_view b)
{
    std::size_t at = qvbrelo::kHeaderBytes;
    for (int packet = 0; packet < 2; ++packet)
    {
        // Both length bytes must exist before get16 reads them.
        if (at + 2 > b.size())
            return false;
        const auto len = get16(b, at);
        if (len > 1500 || at + 2 + len > b.size())
            return false;
        at += 2 + len;
    }
    // Lengths 3 and 5 need exactly 2 + 3 + 2 + 5 = 12 payload bytes; a thirteenth fails here.
    return at == b.size();
}

// Every FLAC frame opens with the 14-bit sync code and a zero reserved bit.
bool flacPayloadStarts(std::string_view b)
{
    constexpr auto at = qvbrelo::kHeaderBytes;
    // The mask drops the lowest bit, the blocking strategy, so both F8 and F9 pass as the second
    // byte.
    return b.size() > at + 2 && static_cast<unsigned char>(b[at]) == 0xFF &&
           (static_cast<unsigned char>(b[at + 1]) & 0xFE) == 0xF8;
}
} // namespace

std::optional<FrameInfo> checkFrame(std::string_view bytes, FrameFault* fault)
{
    auto fail = [fault](FrameFault f) -> std::optional<FrameInfo>
    {
        if (fault)
            *fault = f;
        return std::nullopt;
    };
    if (bytes.size() < qvbrelo::kHeaderBytes)
        return fail(FrameFault::TooShort);
    if (bytes.size() > maxFrameBytes)
        return fail(FrameFault::TooLarge);
    const auto track = static_cast<unsigned char>(bytes[qvbrelo::kTrackAt]);
    if (track != static_cast<unsigned char>(FrameTrack::Opus) &&
        track != static_cast<unsigned char>(FrameTrack::Flac))
        return fail(FrameFault::BadTrack);
    if (static_cast<unsigned char>(bytes[qvbrelo::kChannelsAt]) != qvbrelo::kStreamChannels)
        return fail(FrameFault::BadChannels);
    FrameInfo info{static_cast<FrameTrack>(track), get32(bytes, qvbrelo::kSequenceAt),
                   get32(bytes, qvbrelo::kRateAt)};
    if (info.track == FrameTrack::Opus)
    {
        if (info.sampleRate != qvbrelo::kOpusRate)
            return fail(FrameFault::BadRate);
        if (!opusPayloadFits(bytes))
            return fail(FrameFault::BadPayload);
    }
    else
    {
        // Both limits are themselves accepted.
        if (info.sampleRate < minFlacRate || info.sampleRate > maxFlacRate)
            return fail(FrameFault::BadRate);
        if (!flacPayloadStarts(bytes))
            return fail(FrameFault::BadPayload);
    }
    if (fault)
        *fault = FrameFault::None;
    return info;
}
std::optional<FrameInfo> FrameIntake::take(std::string_view frame)
{
    ++framesIn;
    auto info = checkFrame(frame);
    // A refused frame counts in framesIn and framesRefused but adds no bytes.
    if (!info)
    {
        ++framesRefused;
        return std::nullopt;
    }
    bytesRelayed += frame.size();
    return info;
}
} // namespace breloportal
