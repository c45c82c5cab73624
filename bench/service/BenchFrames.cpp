/*
 * Builds the benchmark's stream frames with the send time and sequence number inside, so a
 * receiver on the same machine can work out the delay from its own steady clock.
 */
#include "bench/service/BenchFrames.h"

#include <chrono>

namespace benchservice
{
std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string stampedPayload(std::uint32_t seq)
{
    std::string p = "\xFF\xF8" + std::string(marker);
    const auto t = nowNs();
    p.append(reinterpret_cast<const char*>(&t), 8);
    p.append(reinterpret_cast<const char*>(&seq), 4);
    // The filler repeats one byte, so it cannot spell the marker and yield a false stamp.
    p.resize(payloadBytes, static_cast<char>(seq & 0x7F));
    return p;
}

std::string stampedFrame(const StreamKind& kind, std::uint32_t seq)
{
    std::string frame(1, static_cast<char>(kind.track));
    for (std::uint32_t v : {seq, 48000u})
        frame.append(reinterpret_cast<const char*>(&v), 4);
    frame += '\2';
    if (kind.track == flacStream.track)
    {
        auto p = stampedPayload(seq);
        p.resize(kind.payload, static_cast<char>(seq & 0x7F));
        return frame + p;
    }
    // Each packet has a two-byte length before it: 1280 / 2 - 2 = 638, and 2 * (2 + 638) = 1280.
    const std::size_t packet = kind.payload / 2 - 2;
    // The length takes the place of the two dropped sync bytes, keeping the marker at offset 12.
    auto first = stampedPayload(seq).substr(2);
    first.resize(packet, static_cast<char>(seq & 0x7F));
    for (const auto& body : {first, std::string(packet, '\x33')})
    {
        frame += static_cast<char>(packet & 0xFF);
        frame += static_cast<char>(packet >> 8);
        frame += body;
    }
    return frame;
}
} // namespace benchservice
