// The audio thread's work: 5 ms meter windows read out by the editor, and the capture ring.
#include "tests/support/ProcessorAccess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
constexpr double kTwoPi = 6.283185307179586;

// A host that hands the processor blocks of a given signal.
struct Host
{
    explicit Host(double sampleRate, int channels = 2) : rate(sampleRate)
    {
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(set);
        EXPECT_TRUE(processor.setBusesLayout(layout));
        processor.prepareToPlay(sampleRate, 512);
    }

    // Feeds n samples per channel from fn(sampleIndex, channel) in blocks.
    template <typename Fn> void feed(int n, Fn fn, int block = 512)
    {
        const int channels = processor.getTotalNumInputChannels();
        juce::AudioBuffer<float> buffer(channels, block);
        juce::MidiBuffer midi;
        for (int done = 0; done < n; done += block)
        {
            const int len = std::min(block, n - done);
            // The last block may be shorter than the others, and the processor must see its true
            // length. The final argument lets JUCE reuse the memory already allocated.
            buffer.setSize(channels, len, false, false, true);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < len; ++i)
                    buffer.setSample(c, i, fn(position + i, c));
            processor.processBlock(buffer, midi);
            position += len;
        }
    }

    void silence(int n, int block = 512)
    {
        feed(
            n, [](long, int) { return 0.0f; }, block);
    }

    double rate;
    // Counts samples across feed calls and is never reset, so a signal goes on smoothly from one
    // call to the next. Tests that compare captured values must add whatever was fed earlier.
    long position = 0;
    BreloProcessor processor;
};
} // namespace

TEST(Meter, WindowsAreFiveMillisecondsAtTheHostRate)
{
    struct Case
    {
        double rate;
        int window;
        double windowsPerSecond;
    };
    // At 44100 Hz, 5 ms would be 220.5 samples. A window holds 220 whole samples, so the true rate
    // is about 200.45 windows per second, and readers must use the reported rate instead of
    // assuming 200.
    for (const auto& c :
         {Case{48000, 240, 200.0}, Case{44100, 220, 44100.0 / 220.0}, Case{96000, 480, 200.0}})
    {
        Host host(c.rate);
        BreloProcessor::MeterRead read;
        host.silence(512);
        host.processor.readMeter(read);
        EXPECT_EQ(read.l.size(), static_cast<size_t>(512 / c.window)) << c.rate;
        EXPECT_NEAR(read.rate, c.windowsPerSecond, 1e-9) << c.rate;

        // Samples left over from one block count towards the next window.
        host.silence(static_cast<int>(c.rate));
        // At 48000 Hz the total is 48512 samples, or 202 whole windows, of which 2 were read
        // before, leaving 200. If each 512-sample block dropped its 32 spare samples, only 187
        // would appear.
        host.processor.readMeter(read);
        EXPECT_EQ(read.l.size(),
                  static_cast<size_t>((512 + static_cast<int>(c.rate)) / c.window - 512 / c.window))
            << c.rate;
    }
}

TEST(Meter, SteadyFullScaleSineReadsAboutOneAfterSettling)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        Host host(rate);
        BreloProcessor::MeterRead read;
        host.feed(static_cast<int>(rate), [&](long i, int)
                  { return static_cast<float>(std::sin(kTwoPi * 1000.0 * static_cast<double>(i) / rate)); });
        host.processor.readMeter(read);
        ASSERT_FALSE(read.l.empty());
        // Skip the first half second: the detector settles there.
        for (size_t w = read.l.size() / 2 + 1; w < read.l.size(); ++w)
        {
            EXPECT_NEAR(read.cl[w], 1.0f, 0.02f) << rate << " window " << w;
            EXPECT_NEAR(read.cr[w], 1.0f, 0.02f) << rate << " window " << w;
            EXPECT_NEAR(read.l[w], 1.0f, 0.01f) << rate << " window " << w;
        }
    }
}

TEST(Meter, SingleFullScaleSampleRaisesThePeakButNotTheClipDetector)
{
    Host host(48000);
    BreloProcessor::MeterRead read;
    // 240 samples fill exactly one window at 48000 Hz, so the lone spike and the clip detector's
    // response to it land in the same reading.
    host.feed(240, [](long i, int) { return i == 100 ? 1.0f : 0.0f; });
    host.processor.readMeter(read);
    ASSERT_EQ(read.l.size(), 1u);
    EXPECT_EQ(read.l[0], 1.0f);
    EXPECT_EQ(read.r[0], 1.0f);
    // The 0.3 ms attack needs several samples to rise.
    EXPECT_LT(read.cl[0], 0.2f);
    EXPECT_GT(read.cl[0], 0.0f);
}

TEST(Meter, NanSamplesNeverRaiseAPeakAndLetTheEnvelopeDecay)
{
    Host host(48000);
    BreloProcessor::MeterRead read;
    host.feed(240, [](long, int) { return 0.5f; });
    // Twenty more windows of NaN. NaN spreads through any arithmetic it enters, so one sample let
    // into the envelope would spoil every later window; here the peaks must read 0 and the
    // envelope must keep falling.
    host.feed(240 * 20, [](long, int) { return std::numeric_limits<float>::quiet_NaN(); });
    host.processor.readMeter(read);
    ASSERT_EQ(read.l.size(), 21u);
    EXPECT_FLOAT_EQ(read.l[0], 0.5f);
    for (size_t w = 1; w < read.l.size(); ++w)
    {
        EXPECT_EQ(read.l[w], 0.0f);
        EXPECT_FALSE(std::isnan(read.cl[w]));
    }
    EXPECT_LT(read.cl.back(), read.cl[1]);
}

TEST(Meter, SilenceAfterLoudAudioNeverLeavesSubnormalValues)
{
    // Subnormal floats cost many times a normal operation on every sample of every later block, so
    // the decaying envelopes must reach exactly 0 instead of sinking below the normal range.
    Host host(48000.0);
    BreloProcessorTestAccess access(host.processor);
    host.feed(4800, [](long, int) { return 1.0f; });
    ASSERT_GT(access.envelope(0), 0.5f);

    BreloProcessor::MeterRead read;
    for (int block = 0; block < 1000; ++block) // 10 s of digital silence
    {
        host.silence(480, 480);
        for (int c = 0; c < 2; ++c)
            ASSERT_NE(std::fpclassify(access.envelope(c)), FP_SUBNORMAL)
                << "channel " << c << " after " << (block + 1) * 10 << " ms of silence";
        // Read after every block because 1000 blocks of two windows make 2000, and one read hands
        // out at most the newest 1024. Left to the end, the early part of the decay would go
        // unchecked.
        host.processor.readMeter(read);
        for (const auto* values : {&read.l, &read.r, &read.cl, &read.cr})
            for (float v : *values)
                ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL)
                    << "meter window after " << (block + 1) * 10 << " ms";
    }
    // The loop would also accept an envelope stuck at a tiny normal value, so the exact zero is
    // checked separately.
    EXPECT_EQ(access.envelope(0), 0.0f);
    EXPECT_EQ(access.envelope(1), 0.0f);
}

TEST(Meter, MonoMetersTheSameSignalOnBothSides)
{
    Host host(48000, 1);
    BreloProcessor::MeterRead read;
    host.feed(4800,
              [](long i, int) { return static_cast<float>(std::sin(static_cast<double>(i) * 0.05)) * 0.7f; });
    host.processor.readMeter(read);
    ASSERT_EQ(read.l.size(), 20u);
    EXPECT_EQ(read.l, read.r);
    EXPECT_EQ(read.cl, read.cr);
}

TEST(Meter, ReadingHandsOutEachWindowOnceAndAtMostTheNewest1024)
{
    Host host(48000);
    BreloProcessor::MeterRead read;
    // Six seconds unread: 1200 windows, each window's level marks its number.
    host.feed(
        240 * 1200, [](long i, int) { return static_cast<float>(i / 240) / 2048.0f; }, 480);
    // Of 1200 windows the oldest 176 are lost, so the first one read is number 176 and the last is
    // 1199. Dividing by 2048 keeps the levels below full scale and exact in a float.
    host.processor.readMeter(read);
    ASSERT_EQ(read.l.size(), 1024u);
    EXPECT_FLOAT_EQ(read.l.front(), 176.0f / 2048.0f);
    EXPECT_FLOAT_EQ(read.l.back(), 1199.0f / 2048.0f);

    // The same MeterRead is passed again: a read with nothing new must empty all four lists, not
    // leave the old windows in them, and still report the rate.
    host.processor.readMeter(read);
    EXPECT_TRUE(read.l.empty() && read.r.empty() && read.cl.empty() && read.cr.empty());
    EXPECT_EQ(read.rate, 200.0);
}

TEST(Meter, UnpreparedOrZeroRateKeepsTwoHundredWindowsPerSecond)
{
    BreloProcessor p;
    BreloProcessorTestAccess access(p);
    p.prepareToPlay(0.0, 512);
    EXPECT_EQ(access.hostRate(), 0.0);
    EXPECT_FALSE(access.rateChanged());
    BreloProcessor::MeterRead read;
    p.readMeter(read);
    EXPECT_EQ(read.rate, 200.0);

    p.prepareToPlay(44100.0, 512);
    EXPECT_TRUE(access.rateChanged());
    p.prepareToPlay(-1.0, 512); // keeps the last good rate
    p.readMeter(read);
    EXPECT_NEAR(read.rate, 44100.0 / 220.0, 1e-9);
}

TEST(Capture, OnlyWhileOnAirAndRenderingInRealTime)
{
    Host host(48000);
    BreloProcessorTestAccess access(host.processor);
    host.silence(1024);
    EXPECT_EQ(access.written(), 0u) << "off air";

    access.setOnAir(true);
    host.processor.setNonRealtime(true);
    host.silence(1024);
    EXPECT_EQ(access.written(), 0u) << "offline render";

    // The two blocked runs advanced the host's position by 1024 samples each, so the first
    // captured frame carries the value 2048.
    host.processor.setNonRealtime(false);
    host.feed(
        1000, [](long i, int c) { return static_cast<float>(i) + (c == 1 ? 0.5f : 0.0f); }, 300);
    ASSERT_EQ(access.written(), 1000u);
    // Blocks of 300 put frames 299 and 300 on either side of a block boundary, where a wrong write
    // offset would show. The extra 0.5 on channel 1 reveals swapped sides.
    for (uint64_t f : {0u, 299u, 300u, 999u})
    {
        EXPECT_EQ(access.ringSample(f, 0), static_cast<float>(2048 + f));
        EXPECT_EQ(access.ringSample(f, 1), static_cast<float>(2048 + f) + 0.5f);
    }
}

TEST(Capture, MonoInputIsCapturedOnBothSides)
{
    Host host(48000, 1);
    BreloProcessorTestAccess access(host.processor);
    access.setOnAir(true);
    host.feed(64, [](long i, int) { return static_cast<float>(i + 1); });
    ASSERT_EQ(access.written(), 64u);
    for (uint64_t f = 0; f < 64; ++f)
        EXPECT_EQ(access.ringSample(f, 0), access.ringSample(f, 1));
}

TEST(Capture, FullRingDropsTheNewestFramesAndRecoversWhenDrained)
{
    Host host(48000);
    BreloProcessorTestAccess access(host.processor);
    access.setOnAir(true);
    host.feed(
        131072 + 700, [](long i, int) { return static_cast<float>(i); }, 512);
    // 131072 frames are exactly 256 blocks of 512, so the ring is full at a block boundary and the
    // remaining 700 frames find no room.
    EXPECT_EQ(access.written(), 131072u);
    // The oldest frames are intact: nothing was overwritten.
    EXPECT_EQ(access.ringSample(0, 0), 0.0f);
    EXPECT_EQ(access.ringSample(131071, 0), 131071.0f);

    host.silence(512);
    EXPECT_EQ(access.written(), 131072u) << "a full ring takes nothing";

    // Frees 1024 frames, then offers a block of 2048. The block is taken in part: the count rises
    // by 1024 and the rest is dropped.
    access.consume(1024);
    host.feed(
        2048, [](long, int) { return 0.25f; }, 2048);
    EXPECT_EQ(access.written(), 131072u + 1024u);
    EXPECT_EQ(access.ringSample(131072, 0), 0.25f);
}

TEST(PassThrough, TheBufferIsNeverModified)
{
    Host host(48000);
    // The access object is a temporary, but the on-air flag it sets stays with the processor.
    BreloProcessorTestAccess(host.processor).setOnAir(true);
    juce::AudioBuffer<float> buffer(2, 512);
    // The channels get different frequencies, so swapping them or copying one over the other would
    // fail the byte comparison below.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            buffer.setSample(c, i, std::sin(static_cast<float>(i * (c + 1)) * 0.01f));
    juce::AudioBuffer<float> original(buffer);
    juce::MidiBuffer midi;
    host.processor.processBlockBypassed(buffer, midi);
    host.processor.processBlock(buffer, midi);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(0, std::memcmp(buffer.getReadPointer(c), original.getReadPointer(c), 512 * sizeof(float)));
    // Bypassed blocks still meter and capture.
    EXPECT_EQ(BreloProcessorTestAccess(host.processor).written(), 1024u);
}
