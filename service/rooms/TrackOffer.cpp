/*
 * Decides, without state or I/O, which tracks can be had and what demand the studio hears.
 */
#include "service/rooms/TrackOffer.h"

#include "link/RoomWords.h"
#include "stream/StreamFrame.h"

namespace breloportal
{
TrackOffer trackOffer(FrameTrack studioTrack, bool canTranscode)
{
    const bool lossless = studioTrack == FrameTrack::Flac;
    // An Opus studio gives Opus only; a lossless one gives both, or FLAC alone when transcoding is
    // not possible.
    return TrackOffer{lossless, !lossless || canTranscode};
}

bool wantsTranscode(FrameTrack studioTrack, const ListenerCounts& counts)
{
    return studioTrack == FrameTrack::Flac && counts.opus > 0;
}

ListenerCounts studioCounts(FrameTrack studioTrack, const ListenerCounts& counts)
{
    auto told = counts;
    // Flac 3 and opus 2 are told as flac 5, with opus still 2.
    if (wantsTranscode(studioTrack, counts))
        told.flac += counts.opus;
    return told;
}

std::string tracksJson(const TrackOffer& offer)
{
    const auto flag = [](bool on) { return on ? "true" : "false"; };
    return std::string(R"({"type":")") + qvbrelo::words::kTracks + R"(",")" + qvbrelo::kFlacWord +
           "\":" + flag(offer.flac) + ",\"" + qvbrelo::kOpusWord + "\":" + flag(offer.opus) + "}";
}
} // namespace breloportal
