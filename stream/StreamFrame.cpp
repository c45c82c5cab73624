/*
 * Builds the two things a stream starts its messages with: the binary header in front of each
 * audio block and the JSON hello text.
 */
#include "stream/StreamFrame.h"

namespace qvbrelo
{

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    // 48000 is hexadecimal BB80 and goes out as the bytes 80 BB 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void writeHeader(std::vector<uint8_t>& out, Track track, uint32_t sequence, uint32_t sampleRate,
                 uint8_t channels)
{
    out.push_back(static_cast<uint8_t>(track));
    put32(out, sequence);
    put32(out, sampleRate);
    out.push_back(channels);
}

std::string helloText(uint32_t streamRate, Track track, const char* version)
{
    std::string text = "{\"hello\":1,\"sr\":";
    text += std::to_string(streamRate);
    text += ",\"ch\":2,\"track\":\"";
    text += track == Track::Opus ? "opus" : "flac";
    text += "\",\"plugin\":\"";
    // A null version leaves the plugin value an empty string, so the JSON stays well formed.
    if (version != nullptr)
        text += version;
    text += "\"}";
    return text;
}

} // namespace qvbrelo
