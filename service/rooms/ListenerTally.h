/*
 * Settles which track a listener gets and adds it to the counts, where n stays the sum of flac and
 * opus. With a FLAC studio, the choices Follow, Opus and Follow give n 3, flac 2 and opus 1.
 */
#pragma once
// Which track a listener takes, and the counts the studio's encoder follows.
#include "service/rooms/FrameCheck.h"
#include "service/rooms/RoomMessages.h"

namespace breloportal
{
struct ListenerCounts
{
    int n = 0;
    int flac = 0;
    int opus = 0;
    bool operator==(const ListenerCounts&) const = default;
};

inline FrameTrack effectiveTrack(TrackChoice choice, FrameTrack studioTrack)
{
    switch (choice)
    {
    case TrackChoice::Flac:
        return FrameTrack::Flac;
    case TrackChoice::Opus:
        return FrameTrack::Opus;
    case TrackChoice::Follow:
        break;
    }
    return studioTrack;
}

inline void addListener(ListenerCounts& counts, TrackChoice choice, FrameTrack studioTrack)
{
    ++counts.n;
    if (effectiveTrack(choice, studioTrack) == FrameTrack::Flac)
        ++counts.flac;
    else
        ++counts.opus;
}
} // namespace breloportal
