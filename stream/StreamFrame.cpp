/*
 * Lays out the two things a receiver parses: the fixed binary header before each payload and the
 * hello JSON. Both are built by plain appends with no shared state, so the order of the calls is
 * the format. The header's 1 + 4 + 4 + 1 bytes must stay equal to kHeaderBytes.
 */
#include "stream/StreamFrame.h"

namespace qvbrelo
{

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    // The cast keeps the low eight bits of each shift: 48000 (0xBB80) goes out as 80 BB 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void writeHeader(std::vector<uint8_t>& out, Track track, uint32_t sequence, uint32_t sampleRate,
                 uint8_t channels)
{
    // In field order: kTrackAt, kSequenceAt, kRateAt, kChannelsAt.
    out.push_back(static_cast<uint8_t>(track));
    put32(out, sequence);
    put32(out, sampleRate);
    out.push_back(channels);
}

std::string helloText(uint32_t streamRate, Track track, const char* version)
{
    // Written by hand, in this key order: the plug-in has no JSON library.
    std::string text;
    const auto key = [&text](const char* name)
    {
        text += '"';
        text += name;
        text += "\":";
    };
    const auto quoted = [&text](const char* value)
    {
        text += '"';
        // A null version becomes an empty JSON string, because appending a null pointer to
        // std::string is undefined.
        if (value != nullptr)
            text += value;
        text += '"';
    };
    text += '{';
    key(hello::kMarker);
    text += "1,";
    key(hello::kRate);
    text += std::to_string(streamRate);
    text += ',';
    key(hello::kChannels);
    text += std::to_string(kStreamChannels);
    text += ',';
    key(hello::kTrack);
    quoted(trackWord(track));
    text += ',';
    key(hello::kPlugin);
    quoted(version);
    text += '}';
    return text;
}

} // namespace qvbrelo
