#pragma once
// Which tracks a room's listeners can get, what the studio is told so that it keeps the track the
// portal makes Opus from, and when the portal makes it. Pure.
#include "service/rooms/FrameCheck.h"
#include "service/rooms/ListenerTally.h"

#include <string>

namespace breloportal
{
struct TrackOffer
{
    bool flac = false;
    bool opus = false;
    bool operator==(const TrackOffer&) const = default;
};

// Lossless only from a lossless studio; Opus from an Opus studio or made here from lossless.
TrackOffer trackOffer(FrameTrack studioTrack, bool canTranscode);

// The portal makes Opus while the studio sends lossless and someone takes Opus.
bool wantsTranscode(FrameTrack studioTrack, const ListenerCounts& counts);

// The counts the studio hears: listeners on Opus made from its lossless track are lossless demand, so
// the studio never pauses the track they are fed from.
ListenerCounts studioCounts(FrameTrack studioTrack, const ListenerCounts& counts);

// {"type":"tracks","flac":..,"opus":..}
std::string tracksJson(const TrackOffer& offer);
} // namespace breloportal
