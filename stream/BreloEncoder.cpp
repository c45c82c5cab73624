/*
 * Cuts incoming stereo audio into 40 ms blocks for a FLAC and an Opus track and wraps each encoded
 * block in a stream message. prepare must succeed before process does anything. Each process call
 * resamples the input into two pending buffers, then emitFlac and emitOpus consume the whole
 * blocks and leave the remainder for the next call. A track that is not being sent still advances
 * its sequence number and drops its audio, so both tracks stay in step with the input.
 */
#include "stream/BreloEncoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qvbrelo
{
namespace
{
// 1920 stereo frames make 3840 floats, which is 40 ms at 48000 Hz.
constexpr size_t kOpusBlockFloats = 2 * BreloEncoder::kOpusBlockFrames;

// The fraction is cut off, so 44100.5 becomes 44100. The comparison is written negated because NaN
// fails every comparison and would slip through a plain less-than test.
int32_t wholeRate(double sampleRate)
{
    // NaN, negatives and rates beyond 32 bits count as no rate, and so do rates too low for a FLAC block.
    if (!(sampleRate >= BreloEncoder::kMinRate) ||
        sampleRate >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return 0;
    return static_cast<int32_t>(sampleRate);
}

// Keeps rates up to 48000 and caps the rest, except that 88200 goes to 44100 for an exact 2:1
// ratio. So 44100 stays as it is, 192000 becomes 48000, and 0 stays 0.
uint32_t streamRateFor(int32_t inRate)
{
    if (inRate == 88200)
        return 44100;
    if (inRate == 96000)
        return 48000;
    return static_cast<uint32_t>(std::min(inRate, 48000));
}

void dropFront(std::vector<float>& pending, size_t count)
{
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
}

void put16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
} // namespace

BreloEncoder::BreloEncoder() = default;

bool BreloEncoder::prepare(double sampleRate)
{
    // Cleared first and set again only at the end, so after any failed step process ignores its
    // input instead of running half configured.
    ready_ = false;
    inRate_ = wholeRate(sampleRate);
    streamRate_ = streamRateFor(inRate_);
    flacResampler_.reset();
    opusResampler_.reset();
    flacPending_.clear();
    opusPending_.clear();
    flacSeq_ = 0;
    opusSeq_ = 0;
    opusNeedsReset_ = false;

    if (inRate_ == 0)
        return false;

    const auto in = static_cast<double>(inRate_);
    // When the rates are equal the resampler stays null, which resampleInto takes as a plain copy.
    // A null from a failed creation must therefore end prepare here, or audio at the wrong rate
    // would pass as converted.
    if (static_cast<uint32_t>(inRate_) != streamRate_)
    {
        flacResampler_ = makeResampler(in, streamRate_);
        if (!flacResampler_)
            return false;
    }
    if (static_cast<uint32_t>(inRate_) != kOpusRate)
    {
        opusResampler_ = makeResampler(in, kOpusRate);
        if (!opusResampler_)
            return false;
    }

    // The Opus encoder runs at 48000 whatever the host rate is, so it can be reused. The reset
    // clears its signal history but keeps the bitrate and other settings made in createOpus.
    if (opus_)
        opus_encoder_ctl(opus_.get(), OPUS_RESET_STATE);
    else if (!createOpus())
        return false;
    ready_ = true;
    return true;
}

bool BreloEncoder::createOpus()
{
    int error = OPUS_OK;
    OpusEncoder* handle = opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || handle == nullptr)
    {
        if (handle != nullptr)
            opus_encoder_destroy(handle);
        return false;
    }
    opus_.reset(handle);
    opus_encoder_ctl(handle, OPUS_SET_BITRATE(256000));
    // Constant bitrate makes the packet size predictable: 256000 bit/s over 20 ms is 640 bytes,
    // well within kOpusMaxPacket.
    opus_encoder_ctl(handle, OPUS_SET_VBR(0));
    opus_encoder_ctl(handle, OPUS_SET_COMPLEXITY(10));
    return true;
}

void BreloEncoder::process(const float* interleaved, size_t frames, std::vector<std::vector<uint8_t>>& out,
                           bool sending)
{
    // ready_ also implies a rate of at least kMinRate, so the divisions by the input rate and by
    // the FLAC block size below never divide by zero.
    if (frames == 0 || !ready_ || interleaved == nullptr)
        return;
    const auto in = static_cast<double>(inRate_);
    resampleInto(flacResampler_.get(), streamRate_ / in, interleaved, frames, scratch_, flacPending_);
    resampleInto(opusResampler_.get(), kOpusRate / in, interleaved, frames, scratch_, opusPending_);
    if (sending)
    {
        emitFlac(out, track_ == Track::Flac);
        emitOpus(out, track_ == Track::Opus);
    }
    else
    {
        emitFlac(out, false);
        emitOpus(out, false);
    }
}

void BreloEncoder::emitFlac(std::vector<std::vector<uint8_t>>& out, bool encode)
{
    const uint32_t block = flacBlockFrames();
    // At 44100 a block is 1764 frames or 3528 floats; at 48000 it is 1920 frames or 3840 floats.
    const size_t blockFloats = 2 * static_cast<size_t>(block);
    const size_t blocks = flacPending_.size() / blockFloats;
    if (blocks == 0)
        return;
    if (!encode)
    {
        // Counting the skipped blocks keeps the sequence tied to elapsed audio, so a track
        // selected later continues at the right number.
        flacSeq_ += static_cast<uint32_t>(blocks);
        dropFront(flacPending_, blocks * blockFloats);
        return;
    }
    constexpr FlacFrameEncoder::Options options{5, 0, true};
    pcm16_.resize(blockFloats);
    for (size_t b = 0; b < blocks; ++b)
    {
        dither_.convert(flacPending_.data() + b * blockFloats, blockFloats, pcm16_.data());
        std::vector<uint8_t> message;
        message.reserve(4 * static_cast<size_t>(block) + 74);
        // Incremented before use, so the first block after prepare carries number 1.
        ++flacSeq_;
        writeHeader(message, Track::Flac, flacSeq_, streamRate_, kStreamChannels);
        // A failed block is dropped; its sequence number stays used so the server sees the gap.
        if (flac_.encode(pcm16_.data(), block, kStreamChannels, streamRate_, message, options))
            out.push_back(std::move(message));
    }
    // Removed once after the loop, because erasing inside it would shift the data that the block
    // offsets refer to.
    dropFront(flacPending_, blocks * blockFloats);
}

void BreloEncoder::appendOpusPacket(const float* pcm, std::vector<uint8_t>& message)
{
    unsigned char packet[kOpusMaxPacket];
    const opus_int32 r = opus_encode_float(opus_.get(), pcm, kOpusPacketFrames, packet, kOpusMaxPacket);
    // An encoder error is negative and is written as length 0 with no data. The message thus still
    // holds two length-prefixed packets and a reader can find the second one.
    put16(message, static_cast<uint16_t>(std::max(r, 0)));
    if (r > 0)
        message.insert(message.end(), packet, packet + r);
}

void BreloEncoder::emitOpus(std::vector<std::vector<uint8_t>>& out, bool encode)
{
    const size_t blocks = opusPending_.size() / kOpusBlockFloats;
    if (blocks == 0)
        return;
    if (!encode)
    {
        opusSeq_ += static_cast<uint32_t>(blocks);
        opusNeedsReset_ = true;
        dropFront(opusPending_, blocks * kOpusBlockFloats);
        return;
    }
    for (size_t b = 0; b < blocks; ++b)
    {
        // Skipped blocks left a hole in the audio; starting clean avoids coding across it.
        if (opusNeedsReset_)
        {
            opus_encoder_ctl(opus_.get(), OPUS_RESET_STATE);
            opusNeedsReset_ = false;
        }
        const float* block = opusPending_.data() + b * kOpusBlockFloats;
        std::vector<uint8_t> message;
        message.reserve(kHeaderBytes + 2 * (2 + kOpusMaxPacket));
        ++opusSeq_;
        writeHeader(message, Track::Opus, opusSeq_, kOpusRate, kStreamChannels);
        appendOpusPacket(block, message);
        // The second 20 ms half begins 960 stereo frames, or 1920 floats, into the block.
        appendOpusPacket(block + 2 * kOpusPacketFrames, message);
        out.push_back(std::move(message));
    }
    dropFront(opusPending_, blocks * kOpusBlockFloats);
}

std::string BreloEncoder::helloJson(const char* version) const
{
    return helloText(streamRate_, track_, version);
}

} // namespace qvbrelo
