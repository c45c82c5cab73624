/*
 * Gives encoder tests something independent to compare with: a 16-bit conversion with dither, a
 * libFLAC decode of a single frame, a splitter for Opus messages, and repeatable test audio. Audio
 * is interleaved stereo floats, so a buffer holds two values per frame. Malformed FLAC or Opus
 * input is reported through the result's ok flag rather than thrown.
 */
#include "tests/support/Reference.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace streamtest
{

// Every call moves the generator on by two steps, for NaN input too, so the sequence depends only
// on how many samples went before. The state must not be zero, since these shifts would then give
// zero forever.
int16_t ReferenceDither::operator()(float s)
{
    auto step = [](uint32_t v)
    {
        v ^= v << 13;
        v ^= v >> 17;
        v ^= v << 5;
        return v;
    };
    const uint32_t u1 = step(x);
    const uint32_t u2 = step(u1);
    x = u2;
    // Two values in [0, 1) less 1 give triangular noise between -1 and 1 steps of the 16-bit
    // scale.
    const double d =
        std::ldexp(static_cast<double>(u2), -32) + std::ldexp(static_cast<double>(u1), -32) - 1.0;
    if (std::isnan(s))
        return 0;
    // Adding 0.5 before floor rounds to nearest. The clamp comes before the cast: 1.0 scales to
    // 32768, one more than int16_t can hold, and ends as 32767.
    const double v = std::floor(double(s) * 32768.0 + d + 0.5);
    return static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
}

namespace
{
// Handed to the libFLAC callbacks as their client pointer; pos is how far the decoder has read
// into bytes.
struct DecodeState
{
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    FlacDecoded result;
};

FLAC__StreamDecoderReadStatus readCb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                     void* data)
{
    auto* s = static_cast<DecodeState*>(data);
    // On entry *bytes is the room in the buffer, on return the count delivered.
    const size_t n = std::min(*bytes, s->bytes.size() - s->pos);
    if (n == 0)
    {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    std::memcpy(buffer, s->bytes.data() + s->pos, n);
    s->pos += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus writeCb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* data)
{
    auto& r = static_cast<DecodeState*>(data)->result;
    r.blocksize = frame->header.blocksize;
    r.sampleRate = frame->header.sample_rate;
    r.channels = frame->header.channels;
    r.bitsPerSample = frame->header.bits_per_sample;
    // The number is a union, so number_type decides which member may be read.
    r.firstSample = frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                        ? frame->header.number.sample_number
                        : frame->header.number.frame_number;
    // libFLAC delivers one array per channel; this weaves them into left, right, left, right.
    for (uint32_t i = 0; i < frame->header.blocksize; ++i)
        for (uint32_t c = 0; c < frame->header.channels; ++c)
            r.interleaved.push_back(static_cast<int16_t>(buffer[c][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void errorCb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
{
    // Decoding goes on after an error, so the count is what later marks the result as failed.
    ++static_cast<DecodeState*>(data)->result.errors;
}

// Writes the lowest bits of value, highest first. used counts bits over the whole vector, so
// fields can begin in the middle of a byte; it starts at 0 with an empty vector.
void putBits(std::vector<uint8_t>& out, uint64_t value, int bits, int& used)
{
    for (int i = bits - 1; i >= 0; --i)
    {
        if (used % 8 == 0)
            out.push_back(0);
        if ((value >> i) & 1u)
            out.back() |= static_cast<uint8_t>(0x80u >> (used % 8));
        ++used;
    }
}
} // namespace

FlacDecoded decodeFlacFrame(const uint8_t* frame, size_t size, uint32_t blockFrames, uint32_t sampleRate)
{
    DecodeState state;
    auto& b = state.bytes;
    b = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34}; // last metadata block, STREAMINFO, 34 bytes
    int used = 0;
    std::vector<uint8_t> info;
    // Smallest and largest block size are the same, as the stream holds a single block size.
    putBits(info, blockFrames, 16, used);
    putBits(info, blockFrames, 16, used);
    putBits(info, 0, 24, used); // frame sizes unknown
    putBits(info, 0, 24, used);
    putBits(info, sampleRate, 20, used);
    // Channels and bits per sample are stored less one. The 80 + 20 bits before it leave this
    // field starting at bit 4 of a byte.
    putBits(info, 2 - 1, 3, used);
    putBits(info, 16 - 1, 5, used);
    putBits(info, 0, 36, used); // total samples unknown
    // The fields above make 144 bits, or 18 bytes; the 16 zero bytes of the MD5 complete the 34.
    info.resize(34, 0);         // MD5 unknown
    b.insert(b.end(), info.begin(), info.end());
    b.insert(b.end(), frame, frame + size);

    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(dec, false);
    if (FLAC__stream_decoder_init_stream(dec, readCb, nullptr, nullptr, nullptr, nullptr, writeCb, nullptr,
                                         errorCb, &state) == FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        state.result.ok = FLAC__stream_decoder_process_until_end_of_stream(dec) != 0;
        FLAC__stream_decoder_finish(dec);
    }
    FLAC__stream_decoder_delete(dec);
    // Reaching the end of the stream is not enough: broken data shows up only in errors, and input
    // without a decodable frame leaves blocksize at 0.
    state.result.ok = state.result.ok && state.result.errors == 0 && state.result.blocksize > 0;
    return state.result;
}

uint32_t read32(const std::vector<uint8_t>& m, size_t o)
{
    // Little-endian; the caller must make sure that four bytes exist from o on.
    return uint32_t(m[o]) | uint32_t(m[o + 1]) << 8 | uint32_t(m[o + 2]) << 16 | uint32_t(m[o + 3]) << 24;
}

OpusPackets splitOpusPayload(const std::vector<uint8_t>& m)
{
    OpusPackets p;
    // The packets start after 10 leading bytes, each behind a 2-byte little-endian length. Packets
    // of 3 and 4 bytes make a message of 10 + 5 + 6 = 21.
    size_t o = 10;
    for (auto* packet : {&p.first, &p.second})
    {
        if (o + 2 > m.size())
            return p;
        const size_t len = m[o] | size_t(m[o + 1]) << 8;
        o += 2;
        if (o + len > m.size())
            return p;
        packet->assign(m.begin() + long(o), m.begin() + long(o + len));
        o += len;
    }
    // Bytes left over after the second packet also make the message invalid.
    p.ok = o == m.size();
    return p;
}

std::vector<float> testSignal(double rate, size_t frames, float amplitude)
{
    std::vector<float> out(2 * frames);
    uint32_t noise = 12345;
    const double tau = 2 * std::numbers::pi;
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = double(i) / rate;
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits become noise within ±0.025. With it the left channel peaks below 0.975
        // and the right below 0.925, so the output stays within amplitude.
        const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.05;
        const double l = 0.7 * std::sin(tau * 220.0 * t) + 0.25 * std::sin(tau * 1375.0 * t) + n;
        const double r = 0.6 * std::sin(tau * 330.0 * t + 0.3) + 0.3 * std::sin(tau * 2750.0 * t) - n;
        out[2 * i] = float(amplitude * l);
        out[2 * i + 1] = float(amplitude * r);
    }
    return out;
}

std::vector<float> sine(double rate, size_t frames, double hz, float amplitude)
{
    std::vector<float> out(2 * frames);
    for (size_t i = 0; i < frames; ++i)
    {
        const auto v = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    return out;
}

double rms(const float* samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    // count is in single values, not stereo frames; zero is handled apart to avoid dividing by it.
    return count == 0 ? 0.0 : std::sqrt(sum / double(count));
}

Frames feed(qvbrelo::BreloEncoder& encoder, const std::vector<float>& audio, bool sending, size_t chunk)
{
    Frames out;
    const size_t frames = audio.size() / 2;
    // 2500 frames in chunks of 1024 go in as 1024, 1024 and 452. chunk must be above zero, or the
    // loop would not advance.
    for (size_t at = 0; at < frames; at += chunk)
        encoder.process(audio.data() + 2 * at, std::min(chunk, frames - at), out, sending);
    return out;
}

} // namespace streamtest
