// The Opus a room's listeners get from a lossless studio, made once per room while someone takes it.
#include "service/rooms/RoomHub.h"

namespace breloportal
{
bool RoomHub::transcoding(const std::string& roomId) const
{
    const auto it = rooms.find(roomId);
    return it != rooms.end() && it->second.transcoder != nullptr;
}

// Works on the change in demand: with a lossless studio, the Opus count going from 0 to 1 makes
// the transcoder, and its return to 0, or the studio leaving, destroys it.
void RoomHub::followDemand(Live& live, FrameTrack studioTrack, const ListenerCounts& counts)
{
    const bool wanted = live.studio && !live.transcodeFailed && wantsTranscode(studioTrack, counts);
    if (wanted && !live.transcoder)
    {
        live.transcoder = std::make_unique<OpusTranscoder>();
        if (live.transcoder->ready())
            ++counters.transcodesStarted;
        else
        {
            // The failure is remembered, so later count changes do not try the codecs again and
            // the offer below leaves Opus out.
            live.transcoder.reset();
            live.transcodeFailed = true;
        }
    }
    else if (!wanted && live.transcoder)
        live.transcoder.reset();

    const auto offer = trackOffer(studioTrack, !live.transcodeFailed);
    if (live.offerTold == offer)
        return;
    // Recorded before the text is built, so a refused text is not tried again until the offer
    // changes.
    live.offerTold = offer;
    const auto text = checkedText(tracksJson(offer));
    if (!text)
        return;
    for (auto& [p, l] : live.listeners)
        l.peer->send(text, false);
}

void RoomHub::tellTracks(Live& live, Peer& peer)
{
    const auto offer = trackOffer(live.hello ? live.hello->track : FrameTrack::Flac, !live.transcodeFailed);
    // With nothing told yet, the newcomer's offer becomes the one later changes are measured
    // against.
    if (!live.offerTold)
        live.offerTold = offer;
    // The others heard something else: they hear the change with the newcomer.
    if (*live.offerTold != offer)
        return;
    if (const auto text = checkedText(tracksJson(offer)))
        peer.send(text, false);
}

void RoomHub::transcode(Live& live, const std::shared_ptr<const std::string>& flacFrame)
{
    if (!live.transcoder)
        return;
    std::vector<std::string> made;
    // One push may leave the list empty or fill it with several frames; the loop takes whatever is
    // there.
    live.transcoder->push(*flacFrame, made);
    const auto studioTrack = live.hello ? live.hello->track : FrameTrack::Flac;
    for (auto& frame : made)
    {
        ++counters.framesTranscoded;
        // Each frame is moved into one constant buffer that its Opus listeners share.
        const auto shared = std::make_shared<const std::string>(std::move(frame));
        for (auto& [p, l] : live.listeners)
            if (effectiveTrack(l.choice, studioTrack) == FrameTrack::Opus)
                l.peer->send(shared, true);
    }
}
} // namespace breloportal
