#pragma once

#include "stream/Dither.h"
#include "stream/FlacFrameEncoder.h"
#include "stream/Resampler.h"
#include "stream/StreamFrame.h"

#include <opus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvbrelo
{

// Turns interleaved stereo float audio at the host rate into 40 ms stream frames of the selected track.
// Both tracks always consume the input and count their blocks; only the selected one is encoded, and
// only while someone listens. One thread at a time; no locks, no threads of its own.
class BreloEncoder
{
public:
    static constexpr uint32_t kOpusBlockFrames = 1920;
    static constexpr uint32_t kOpusPacketFrames = 960;
    static constexpr int kOpusMaxPacket = 1500;
    // Below 400 Hz a 40 ms FLAC block holds fewer than 16 frames, the least libFLAC encodes
    // (below 25 Hz none at all), so the FLAC track could never send anything.
    static constexpr int32_t kMinRate = 400;

    BreloEncoder();
    BreloEncoder(const BreloEncoder&) = delete;
    BreloEncoder& operator=(const BreloEncoder&) = delete;

    // (Re)configures for a host rate: discards pending audio and restarts both counters.
    bool prepare(double sampleRate);

    // Consumes frames stereo frames and appends every finished stream frame to out, oldest first.
    void process(const float* interleaved, size_t frames, std::vector<std::vector<uint8_t>>& out,
                 bool sending);

    std::string helloJson(const char* version) const;

    Track track() const { return track_; }
    void setTrack(Track track) { track_ = track; }

    bool ready() const { return ready_; }
    int32_t inputRate() const { return inRate_; }
    uint32_t streamRate() const { return streamRate_; }
    uint32_t flacBlockFrames() const { return streamRate_ / 25; }
    uint32_t flacSequence() const { return flacSeq_; }
    uint32_t opusSequence() const { return opusSeq_; }

private:
    struct OpusDeleter
    {
        void operator()(OpusEncoder* handle) const { opus_encoder_destroy(handle); }
    };

    bool createOpus();
    void emitFlac(std::vector<std::vector<uint8_t>>& out, bool encode);
    void emitOpus(std::vector<std::vector<uint8_t>>& out, bool encode);
    void appendOpusPacket(const float* pcm, std::vector<uint8_t>& message);

    int32_t inRate_ = 0;
    uint32_t streamRate_ = 0;
    uint32_t flacSeq_ = 0;
    uint32_t opusSeq_ = 0;
    bool ready_ = false;
    bool opusNeedsReset_ = false;
    Track track_ = Track::Flac;
    Resampler flacResampler_;
    Resampler opusResampler_;
    std::unique_ptr<OpusEncoder, OpusDeleter> opus_;
    Dither dither_;
    FlacFrameEncoder flac_;
    std::vector<float> flacPending_;
    std::vector<float> opusPending_;
    std::vector<float> scratch_;
    std::vector<int16_t> pcm16_;
};

} // namespace qvbrelo
