#pragma once
// Makes a room's Opus track from the studio's lossless one, for listeners who ask for Opus while the
// studio sends FLAC. Each FLAC stream frame is decoded on its own (its frame header says everything),
// resampled to 48000 Hz when needed and coded as the studio's own Opus track would be: 40 ms stream
// frames of two 20 ms packets at 256 kbit/s. The Opus frames carry the FLAC frames' sequence numbers,
// so they sit on the same time line. One thread at a time; no threads of its own.
#include "stream/Resampler.h"

#include <FLAC/stream_decoder.h>
#include <opus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace breloportal
{
class OpusTranscoder
{
public:
    OpusTranscoder();
    OpusTranscoder(const OpusTranscoder&) = delete;
    OpusTranscoder& operator=(const OpusTranscoder&) = delete;

    // False when a codec could not be made; push then does nothing.
    bool ready() const { return flac && opus; }

    // Takes one checked FLAC stream frame and appends every Opus stream frame it completes.
    void push(std::string_view flacFrame, std::vector<std::string>& out);

    struct Stats
    {
        std::uint64_t framesIn = 0;
        std::uint64_t undecodable = 0; // FLAC frames libFLAC could not decode, or of a shape we do not take
        std::uint64_t framesOut = 0;
        std::uint64_t restarts = 0; // a gap in the sequence or a new rate started a new run
    };
    const Stats& stats() const { return counters; }

    static constexpr std::uint32_t blockFrames = 1920; // 40 ms at 48000 Hz
    static constexpr std::uint32_t packetFrames = 960;

private:
    struct FlacDeleter
    {
        void operator()(FLAC__StreamDecoder* d) const
        {
            FLAC__stream_decoder_finish(d);
            FLAC__stream_decoder_delete(d);
        }
    };
    struct OpusDeleter
    {
        void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
    };
    friend struct FlacReader;

    // Decodes one bare FLAC frame into `decoded` as interleaved stereo floats; false when it fails.
    bool decode(std::string_view payload);
    void restart(std::uint32_t sequence, std::uint32_t rate);
    void emit(std::vector<std::string>& out);

    std::unique_ptr<FLAC__StreamDecoder, FlacDeleter> flac;
    std::unique_ptr<OpusEncoder, OpusDeleter> opus;
    qvbrelo::Resampler resampler; // null at 48000 Hz
    double ratio = 1.0;

    // The frame being decoded and what libFLAC made of it.
    std::string_view input;
    std::size_t inputAt = 0;
    bool frameSeen = false;
    bool frameBad = false;
    std::uint32_t frameRate = 0;
    std::vector<float> decoded;

    // The current run: frames whose sequence numbers follow on at one rate.
    std::optional<std::uint32_t> lastSequence;
    std::uint32_t runRate = 0;
    std::uint32_t nextSequence = 0; // of the next Opus frame out
    std::vector<float> pending;     // 48000 Hz interleaved stereo awaiting a whole block
    std::vector<float> scratch;
    std::vector<unsigned char> packet;
    Stats counters;
};
} // namespace breloportal
