// Everything the processor does on the host's audio thread: the meter windows and the capture ring.
#include "plugin/PluginProcessor.h"
#include "plugin/logic/MeterDetector.h"

#include <algorithm>

void BreloProcessor::prepareToPlay(double sampleRate, int)
{
    if (sampleRate > 0.0)
    {
        if (sampleRate != hostRate.load())
        {
            hostRate = sampleRate;
            rateChanged = true;
        }
        windowLength = qvbrelo::meterWindowLength(sampleRate);
    }

    const auto c = qvbrelo::detectorConstants(sampleRate);
    for (auto* d : {&detectorL, &detectorR})
    {
        d->attack = c.attack;
        d->release = c.release;
        d->gain = c.gain;
        d->envelope = 0.0f;
    }
    windowClipL = 0.0f;
    windowClipR = 0.0f;
}

namespace
{
// One detector step: a one-pole follower that rises with the attack and decays with the release.
inline float follow(float x, float envelope, float attack, float release)
{
    return x > envelope ? envelope + (x - envelope) * attack : envelope * release;
}
} // namespace

void BreloProcessor::meterBlock(const juce::AudioBuffer<float>& buffer)
{
    const int c = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    if (c < 1)
        return;
    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(c >= 2 ? 1 : 0);
    const int w = windowLength.load(std::memory_order_relaxed);
    const int n = buffer.getNumSamples();

    // Work on local copies: the host's buffers could alias our members as far as the compiler
    // knows, which would force a reload and store of every value on every sample.
    float peakLeft = windowPeakL, peakRight = windowPeakR;
    float clipLeft = windowClipL, clipRight = windowClipR;
    float envLeft = detectorL.envelope, envRight = detectorR.envelope;
    const Detector dl = detectorL, dr = detectorR;
    int fill = windowFill;

    for (int i = 0; i < n;)
    {
        // The samples up to the end of the current window (or of the block).
        const int end = std::min(n, i + std::max(1, w - fill));
        for (; i < end; ++i)
        {
            const float xL = std::abs(left[i]);
            const float xR = std::abs(right[i]);
            // Written as "greater than" so a NaN sample never raises a peak.
            peakLeft = xL > peakLeft ? xL : peakLeft;
            peakRight = xR > peakRight ? xR : peakRight;
            envLeft = follow(xL, envLeft, dl.attack, dl.release);
            envRight = follow(xR, envRight, dr.attack, dr.release);
            const float cL = dl.gain * envLeft;
            const float cR = dr.gain * envRight;
            clipLeft = cL > clipLeft ? cL : clipLeft;
            clipRight = cR > clipRight ? cR : clipRight;
            ++fill;
        }
        if (fill >= w)
        {
            const uint32_t m = meterWritten.load(std::memory_order_relaxed);
            const uint32_t slot = m & (kMeterSlots - 1);
            peakL[slot].store(peakLeft, std::memory_order_relaxed);
            peakR[slot].store(peakRight, std::memory_order_relaxed);
            clipL[slot].store(clipLeft, std::memory_order_relaxed);
            clipR[slot].store(clipRight, std::memory_order_relaxed);
            meterWritten.store(m + 1, std::memory_order_release);
            peakLeft = peakRight = clipLeft = clipRight = 0.0f;
            fill = 0;
        }
    }

    windowPeakL = peakLeft;
    windowPeakR = peakRight;
    windowClipL = clipLeft;
    windowClipR = clipRight;
    detectorL.envelope = envLeft;
    detectorR.envelope = envRight;
    windowFill = fill;
}

void BreloProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // After a second or two of digital silence the meter envelopes decay into subnormal floats, which
    // cost many times a normal operation on every sample: flush them to zero instead.
    juce::ScopedNoDenormals noDenormals;
    meterBlock(buffer);
    if (!onAir.load(std::memory_order_acquire) || isNonRealtime())
        return;

    const int c = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    if (c < 1)
        return;
    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(c >= 2 ? 1 : 0);

    const uint64_t w = captureWrite.load(std::memory_order_relaxed);
    const uint64_t r = captureRead.load(std::memory_order_acquire);
    const uint64_t space = captureMask + 1 - (w - r);
    const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(buffer.getNumSamples()), space);
    float* ring = captureBuffer.data();
    for (uint64_t j = 0; j < k; ++j)
    {
        const uint64_t slot = (w + j) & captureMask;
        ring[2 * slot] = left[j];
        ring[2 * slot + 1] = right[j];
    }
    captureWrite.store(w + k, std::memory_order_release);
}

void BreloProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // A bypassed instance still meters and still streams.
    processBlock(buffer, midi);
}

void BreloProcessor::readMeter(MeterRead& out)
{
    out.l.clear();
    out.r.clear();
    out.cl.clear();
    out.cr.clear();

    const uint32_t w = meterWritten.load(std::memory_order_acquire);
    uint32_t c = meterCursor;
    if (w - c > static_cast<uint32_t>(kMeterSlots))
        c = w - kMeterSlots;
    for (; c != w; ++c)
    {
        const uint32_t s = c & (kMeterSlots - 1);
        out.l.push_back(peakL[s].load(std::memory_order_relaxed));
        out.r.push_back(peakR[s].load(std::memory_order_relaxed));
        out.cl.push_back(clipL[s].load(std::memory_order_relaxed));
        out.cr.push_back(clipR[s].load(std::memory_order_relaxed));
    }
    meterCursor = c;

    const double rate = hostRate.load();
    out.rate = rate > 0.0 ? rate / windowLength.load() : 200.0;
}
