// Everything the processor does on the host's audio thread: the meter windows and the capture ring.
#include "plugin/logic/MeterDetector.h"
#include "plugin/PluginProcessor.h"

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
// One detector step; returns the normalised envelope.
inline float follow(float x, float& envelope, float attack, float release, float gain)
{
    if (x > envelope)
        envelope += (x - envelope) * attack;
    else
        envelope *= release;
    return gain * envelope;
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

    for (int i = 0; i < n; ++i)
    {
        const float xL = std::abs(left[i]);
        const float xR = std::abs(right[i]);
        // Written as "greater than" so a NaN sample never raises a peak.
        if (xL > windowPeakL)
            windowPeakL = xL;
        if (xR > windowPeakR)
            windowPeakR = xR;

        const float cL = follow(xL, detectorL.envelope, detectorL.attack, detectorL.release, detectorL.gain);
        const float cR = follow(xR, detectorR.envelope, detectorR.attack, detectorR.release, detectorR.gain);
        if (cL > windowClipL)
            windowClipL = cL;
        if (cR > windowClipR)
            windowClipR = cR;

        if (++windowFill >= w)
        {
            const uint32_t m = meterWritten.load(std::memory_order_relaxed);
            const uint32_t s = m & (kMeterSlots - 1);
            peakL[s].store(windowPeakL, std::memory_order_relaxed);
            peakR[s].store(windowPeakR, std::memory_order_relaxed);
            clipL[s].store(windowClipL, std::memory_order_relaxed);
            clipR[s].store(windowClipR, std::memory_order_relaxed);
            meterWritten.store(m + 1, std::memory_order_release);
            windowPeakL = windowPeakR = windowClipL = windowClipR = 0.0f;
            windowFill = 0;
        }
    }
}

void BreloProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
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
