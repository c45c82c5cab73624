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

// Where the header's fields start (multi-byte fields little-endian); the payload follows the header.
constexpr size_t kTrackAt = 0;
constexpr size_t kSequenceAt = 1;
constexpr size_t kRateAt = 5;
constexpr size_t kChannelsAt = 9;
constexpr size_t kHeaderBytes = 10;
constexpr uint32_t kOpusRate = 48000;
constexpr uint8_t kStreamChannels = 2;

// The hello's keys, and the words its "track" names the two tracks by.
namespace hello
{
constexpr const char* kMarker = "hello";
constexpr const char* kRate = "sr";
constexpr const char* kChannels = "ch";
constexpr const char* kTrack = "track";
constexpr const char* kPlugin = "plugin";
} // namespace hello
constexpr const char* kOpusWord = "opus";
constexpr const char* kFlacWord = "flac";

constexpr const char* trackWord(Track track)
{
    return track == Track::Opus ? kOpusWord : kFlacWord;
}

// Appends value as four bytes, least significant first.
void put32(std::vector<uint8_t>& out, uint32_t value);

// Appends the 10-byte frame header: track, sequence, sample rate (both little-endian), channels.
void writeHeader(std::vector<uint8_t>& out, Track track, uint32_t sequence, uint32_t sampleRate,
                 uint8_t channels);

// The single-line JSON hello; the version text goes in verbatim.
std::string helloText(uint32_t streamRate, Track track, const char* version);

} // namespace qvbrelo
