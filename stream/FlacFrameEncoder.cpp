/*
 * Turns one block of 16-bit samples into a single FLAC frame. encode configures the reused libFLAC
 * handle, starts a stream, feeds the block and finishes. Meanwhile the write callback collects the
 * frame in captured_ and counts it in writes_. The caller's buffer is extended only once the whole
 * sequence has succeeded.
 */
#include "stream/FlacFrameEncoder.h"

namespace qvbrelo
{

FlacFrameEncoder::FlacFrameEncoder() : handle_(FLAC__stream_encoder_new()) {}

bool FlacFrameEncoder::configure(uint32_t frames, uint32_t channels, uint32_t sampleRate,
                                 const Options& options)
{
    FLAC__StreamEncoder* h = handle_.get();
    // The block size is set after the level so that it overrides the level's own.
    return FLAC__stream_encoder_set_verify(h, false) &&
           FLAC__stream_encoder_set_streamable_subset(h, options.streamableSubset) &&
           FLAC__stream_encoder_set_channels(h, channels) &&
           FLAC__stream_encoder_set_bits_per_sample(h, 16) &&
           FLAC__stream_encoder_set_sample_rate(h, sampleRate) &&
           FLAC__stream_encoder_set_compression_level(h, static_cast<uint32_t>(options.compressionLevel)) &&
           FLAC__stream_encoder_set_blocksize(h, frames) &&
           FLAC__stream_encoder_set_total_samples_estimate(h, frames) &&
           (options.maxLpcOrder == 0 ||
            FLAC__stream_encoder_set_max_lpc_order(h, static_cast<uint32_t>(options.maxLpcOrder)));
}

bool FlacFrameEncoder::encode(const int16_t* pcm, uint32_t frames, uint32_t channels, uint32_t sampleRate,
                              std::vector<uint8_t>& out, const Options& options)
{
    if (channels == 0 || frames == 0 || !handle_ || pcm == nullptr)
        return false;
    // Settings are accepted only while the handle is uninitialised, and finishing a stream puts
    // them back to defaults, so they are applied anew for every block.
    if (!configure(frames, channels, sampleRate, options))
        return false;

    captured_.clear();
    writes_ = 0;
    FLAC__StreamEncoder* h = handle_.get();
    if (FLAC__stream_encoder_init_stream(h, FlacWrite::cb, nullptr, nullptr, nullptr, this) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    {
        // Finishing after a failed start returns the handle to the uninitialised state, so the
        // next block can configure it again.
        FLAC__stream_encoder_finish(h);
        return false;
    }

    const size_t count = static_cast<size_t>(frames) * channels;
    // libFLAC takes each sample as a 32-bit integer, whatever the bit depth.
    widened_.assign(pcm, pcm + count);
    const bool processed = FLAC__stream_encoder_process_interleaved(h, widened_.data(), frames);
    // libFLAC may hold the block back until the stream is finished, so the captured data is
    // complete only after this call.
    const bool finished = FLAC__stream_encoder_finish(h);
    // More than one write would mean the block was split into several frames, which breaks the
    // promise of exactly one.
    if (!processed || !finished || writes_ != 1 || captured_.empty())
        return false;
    out.insert(out.end(), captured_.begin(), captured_.end());
    return true;
}

FLAC__StreamEncoderWriteStatus FlacWrite::cb(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                             size_t bytes, uint32_t samples, uint32_t, void* clientData)
{
    if (samples != 0)
    {
        auto* self = static_cast<FlacFrameEncoder*>(clientData);
        self->captured_.insert(self->captured_.end(), buffer, buffer + bytes);
        ++self->writes_;
    }
    // Ignored metadata is reported as written too, since any other status would make the encoder
    // fail.
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

} // namespace qvbrelo
