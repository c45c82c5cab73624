#include "service/rooms/OpusTranscoder.h"

#include "stream/StreamFrame.h"

#include <algorithm>
#include <cstring>

namespace breloportal
{
namespace
{
constexpr int opusBitRate = 256000; // the studio's own Opus track
constexpr int opusComplexity = 10;
constexpr int maxPacket = 1500;
constexpr std::uint32_t maxRate = 48000; // the highest stream rate a studio sends
constexpr int maxSteps = 8;              // libFLAC calls per frame: a marker search, then the frame

std::uint32_t get32(std::string_view b, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
} // namespace

struct FlacReader
{
    static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                              void* self)
    {
        auto& t = *static_cast<OpusTranscoder*>(self);
        const auto n = std::min(*bytes, t.input.size() - t.inputAt);
        *bytes = n;
        if (n == 0)
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        std::memcpy(buffer, t.input.data() + t.inputAt, n);
        t.inputAt += n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const channels[], void* self)
    {
        auto& t = *static_cast<OpusTranscoder*>(self);
        const auto& h = frame->header;
        // Only what a studio sends: 40 ms at a stream rate up to 48000 Hz, one or two channels (mono is
        // spread to both), 8 to 32 bits. Longer blocks or higher rates would let one frame hold the
        // thread for far longer than its share.
        if (t.frameSeen || h.channels < 1 || h.channels > 2 || h.bits_per_sample < 8 ||
            h.bits_per_sample > 32 || h.sample_rate == 0 || h.sample_rate > maxRate ||
            h.blocksize != h.sample_rate / 25)
        {
            t.frameBad = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        t.frameSeen = true;
        t.frameRate = h.sample_rate;
        const float scale = 1.0f / static_cast<float>(1ULL << (h.bits_per_sample - 1));
        const auto* left = channels[0];
        const auto* right = channels[h.channels == 2 ? 1 : 0];
        t.decoded.resize(2 * static_cast<std::size_t>(h.blocksize));
        for (std::uint32_t i = 0; i < h.blocksize; ++i)
        {
            t.decoded[2 * i] = static_cast<float>(left[i]) * scale;
            t.decoded[2 * i + 1] = static_cast<float>(right[i]) * scale;
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self)
    {
        static_cast<OpusTranscoder*>(self)->frameBad = true;
    }
};

OpusTranscoder::OpusTranscoder() : flac(FLAC__stream_decoder_new()), packet(maxPacket)
{
    if (flac && FLAC__stream_decoder_init_stream(flac.get(), FlacReader::read, nullptr, nullptr, nullptr,
                                                 nullptr, FlacReader::write, nullptr, FlacReader::error,
                                                 this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        flac.reset();
    int err = OPUS_OK;
    opus.reset(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err));
    if (err != OPUS_OK)
        opus.reset();
    if (opus)
    {
        opus_encoder_ctl(opus.get(), OPUS_SET_BITRATE(opusBitRate));
        opus_encoder_ctl(opus.get(), OPUS_SET_VBR(0));
        opus_encoder_ctl(opus.get(), OPUS_SET_COMPLEXITY(opusComplexity));
    }
}

bool OpusTranscoder::decode(std::string_view payload)
{
    // Every frame is a stream of its own (no marker, no metadata): start each from a clean decoder.
    if (!FLAC__stream_decoder_reset(flac.get()))
        return false;
    input = payload;
    inputAt = 0;
    frameSeen = frameBad = false;
    for (int step = 0; step < maxSteps && !frameSeen && !frameBad; ++step)
    {
        const auto state = FLAC__stream_decoder_get_state(flac.get());
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED ||
            !FLAC__stream_decoder_process_single(flac.get()))
            break;
    }
    input = {};
    return frameSeen && !frameBad;
}

void OpusTranscoder::restart(std::uint32_t sequence, std::uint32_t rate)
{
    ++counters.restarts;
    pending.clear();
    opus_encoder_ctl(opus.get(), OPUS_RESET_STATE);
    if (rate == runRate && resampler)
        soxr_clear(resampler.get()); // nothing of the last run may leak into this one
    else if (rate != runRate)
    {
        runRate = rate;
        ratio = 48000.0 / static_cast<double>(rate);
        resampler.reset();
        if (rate != 48000)
            resampler = qvbrelo::makeResampler(rate, 48000);
    }
    nextSequence = sequence;
}

void OpusTranscoder::push(std::string_view frame, std::vector<std::string>& out)
{
    if (!ready() || frame.size() <= qvbrelo::kHeaderBytes)
        return;
    ++counters.framesIn;
    const auto sequence = get32(frame, 1);
    if (!decode(frame.substr(qvbrelo::kHeaderBytes)))
    {
        // The run goes on from the next frame with a gap, as after a block the studio dropped.
        ++counters.undecodable;
        return;
    }
    if (!lastSequence || sequence != *lastSequence + 1 || frameRate != runRate)
        restart(sequence, frameRate);
    lastSequence = sequence;
    if (runRate != 48000 && !resampler)
        return; // a rate the resampler refused: nothing to make of it
    qvbrelo::resampleInto(resampler.get(), ratio, decoded.data(), decoded.size() / 2, scratch, pending);
    emit(out);
}

void OpusTranscoder::emit(std::vector<std::string>& out)
{
    const std::size_t floats = 2 * blockFrames;
    std::size_t at = 0;
    std::vector<std::uint8_t> message;
    for (; pending.size() - at >= floats; at += floats)
    {
        message.clear();
        qvbrelo::writeHeader(message, qvbrelo::Track::Opus, nextSequence++, qvbrelo::kOpusRate,
                             qvbrelo::kStreamChannels);
        for (std::uint32_t half = 0; half < 2; ++half)
        {
            const auto r = opus_encode_float(opus.get(), pending.data() + at + 2 * half * packetFrames,
                                             static_cast<int>(packetFrames), packet.data(), maxPacket);
            const auto len = static_cast<std::uint16_t>(std::max(r, 0));
            message.push_back(static_cast<std::uint8_t>(len & 0xFF));
            message.push_back(static_cast<std::uint8_t>(len >> 8));
            message.insert(message.end(), packet.begin(), packet.begin() + len);
        }
        out.emplace_back(message.begin(), message.end());
        ++counters.framesOut;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}
} // namespace breloportal
