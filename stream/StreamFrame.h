#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvbrelo
{

// The first byte of every stream frame and the "track" of the hello message.
enum class Track : uint8_t
{
    Opus = 2,
    Flac = 3,
};

constexpr size_t kHeaderBytes = 10;
constexpr uint32_t kOpusRate = 48000;
constexpr uint8_t kStreamChannels = 2;

// Appends value as four bytes, least significant first.
void put32(std::vector<uint8_t>& out, uint32_t value);

// Appends the 10-byte frame header: track, sequence, sample rate (both little-endian), channels.
void writeHeader(std::vector<uint8_t>& out, Track track, uint32_t sequence, uint32_t sampleRate,
                 uint8_t channels);

// The single-line JSON hello; the version text goes in verbatim.
std::string helloText(uint32_t streamRate, Track track, const char* version);

} // namespace qvbrelo
