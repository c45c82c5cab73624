#pragma once

// Independent decoders and reference conversions used to check what the stream encoder produces.

#include "stream/BreloEncoder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streamtest
{

// The dither and 16-bit conversion, written from the rule rather than shared with the encoder.
struct ReferenceDither
{
    uint32_t x = 373221;
    int16_t operator()(float s);
};

struct FlacDecoded
{
    bool ok = false;
    int errors = 0;
    uint32_t blocksize = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
    uint64_t firstSample = 0;
    std::vector<int16_t> interleaved;
};

// Decodes one bare FLAC frame with libFLAC, behind a "fLaC" marker and a STREAMINFO built for it.
FlacDecoded decodeFlacFrame(const uint8_t* frame, size_t size, uint32_t blockFrames, uint32_t sampleRate);

struct OpusPackets
{
    bool ok = false; // both length prefixes present and the lengths add up to the message
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
};

OpusPackets splitOpusPayload(const std::vector<uint8_t>& message);

uint32_t read32(const std::vector<uint8_t>& message, size_t offset);

// Stereo test audio: two partials per channel plus a little noise, deterministic.
std::vector<float> testSignal(double rate, size_t frames, float amplitude = 0.4f);
std::vector<float> sine(double rate, size_t frames, double hz, float amplitude);

double rms(const float* samples, size_t count);

using Frames = std::vector<std::vector<uint8_t>>;

// Feeds interleaved audio in chunks of at most `chunk` frames, as the encode thread does.
Frames feed(qvbrelo::BreloEncoder& encoder, const std::vector<float>& audio, bool sending,
            size_t chunk = 1024);

} // namespace streamtest
