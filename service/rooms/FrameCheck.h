#pragma once
// Validation of the studio's binary stream frames before they are relayed to listeners.
#include "stream/StreamFrame.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace breloportal
{
// The track numbers are the studio's own.
using FrameTrack = qvbrelo::Track;

struct FrameInfo
{
    FrameTrack track = FrameTrack::Flac;
    std::uint32_t sequence = 0;
    std::uint32_t sampleRate = 0;
};

enum class FrameFault
{
    None,
    TooShort,
    TooLarge,
    BadTrack,
    BadChannels,
    BadRate,
    BadPayload
};

// A 40 ms FLAC block at the highest accepted rate is far below this.
constexpr std::size_t maxFrameBytes = 65536;
constexpr std::uint32_t minFlacRate = 8000;
constexpr std::uint32_t maxFlacRate = 384000;

// The header fields when the frame is well formed; otherwise nullopt and the reason in fault.
std::optional<FrameInfo> checkFrame(std::string_view bytes, FrameFault* fault = nullptr);

// A studio's frames as the portal takes them in, the same in the single process and at an ingest:
// every frame counted, a malformed one refused and counted, the bytes of the good ones counted.
struct FrameIntake
{
    std::uint64_t framesIn = 0;
    std::uint64_t framesRefused = 0;
    std::uint64_t bytesRelayed = 0; // of the frames that passed the check

    // The frame's header fields, or nullopt when it is refused.
    std::optional<FrameInfo> take(std::string_view frame);
};
} // namespace breloportal
