#pragma once
// The stamped stream frames the fan-out benchmark sends, shared by its load generator and the floor
// server: a listener finds the send time and sequence number at the same offset whoever wrote them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace benchservice
{
constexpr std::size_t payloadBytes = 4608; // ~920 kbit/s: lossless 16-bit stereo music at 48000 Hz
constexpr std::string_view marker = "BRELOTS:";

// What a studio sends: FLAC at lossless music's rate, or Opus at its highest (two packets a frame).
struct StreamKind
{
    const char* name;
    std::uint8_t track;
    std::size_t payload; // bytes after the 10-byte header
};
constexpr StreamKind flacStream{"flac", 3, payloadBytes};
constexpr StreamKind opusStream{"opus", 2, 1280}; // 256 kbit/s

// Steady-clock nanoseconds: one clock for every process on the machine.
std::int64_t nowNs();

// The payload carries the marker and the send time so a listener can find both in any byte stream.
std::string stampedPayload(std::uint32_t seq);

// The frame a studio sends: header, then the stamp where a listener reads it (offset 12 in both kinds:
// after FLAC's sync code, after the first Opus packet's length).
std::string stampedFrame(const StreamKind& kind, std::uint32_t seq);
} // namespace benchservice
