#pragma once

#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace qvbrelo
{

// Encodes one block at a time as the only frame of a stream of its own: no marker, no metadata,
// frame number 0. The libFLAC handle is made once and re-initialised for every block.
class FlacFrameEncoder
{
public:
    struct Options
    {
        int32_t compressionLevel = 5;
        int32_t maxLpcOrder = 0; // 0 leaves the level's default
        bool streamableSubset = true;
    };

    FlacFrameEncoder();
    FlacFrameEncoder(const FlacFrameEncoder&) = delete;
    FlacFrameEncoder& operator=(const FlacFrameEncoder&) = delete;

    // Appends exactly one FLAC frame for frames interleaved 16-bit frames; false leaves out untouched.
    bool encode(const int16_t* pcm, uint32_t frames, uint32_t channels, uint32_t sampleRate,
                std::vector<uint8_t>& out, const Options& options);

private:
    friend struct FlacWrite;

    struct HandleDeleter
    {
        void operator()(FLAC__StreamEncoder* handle) const { FLAC__stream_encoder_delete(handle); }
    };

    bool configure(uint32_t frames, uint32_t channels, uint32_t sampleRate, const Options& options);

    std::unique_ptr<FLAC__StreamEncoder, HandleDeleter> handle_;
    std::vector<FLAC__int32> widened_;
    std::vector<uint8_t> captured_;
    uint32_t writes_ = 0;
};

// libFLAC's write callback: keeps audio frames (samples > 0), ignores the marker and metadata.
struct FlacWrite
{
    static FLAC__StreamEncoderWriteStatus cb(const FLAC__StreamEncoder* encoder, const FLAC__byte buffer[],
                                             size_t bytes, uint32_t samples, uint32_t currentFrame,
                                             void* clientData);
};

} // namespace qvbrelo
