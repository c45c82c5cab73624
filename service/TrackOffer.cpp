/*
 * Works out whether listeners can be offered FLAC and Opus from the studio's track, when
 * transcoding is due, and what the studio is told.
 */
#include "service/TrackOffer.h"

namespace breloportal
{
TrackOffer trackOffer(FrameTrack studioTrack, bool canTranscode)
{
    const bool lossless = studioTrack == FrameTrack::Flac;
    return TrackOffer{lossless, !lossless || canTranscode};
}

bool wantsTranscode(FrameTrack studioTrack, const ListenerCounts& counts)
{
    return studioTrack == FrameTrack::Flac && counts.opus > 0;
}

ListenerCounts studioCounts(FrameTrack studioTrack, const ListenerCounts& counts)
{
    // With a FLAC studio, 2 FLAC and 3 Opus listeners are told as 5 and 3, because transcoding
    // consumes FLAC.
    auto told = counts;
    if (wantsTranscode(studioTrack, counts))
        told.flac += counts.opus;
    return told;
}

std::string tracksJson(const TrackOffer& offer)
{
    return std::string(R"({"type":"tracks","flac":)") + (offer.flac ? "true" : "false") + R"(,"opus":)" +
           (offer.opus ? "true" : "false") + "}";
}
} // namespace breloportal
