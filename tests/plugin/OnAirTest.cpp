// A processor on air against a scripted ingest server: what reaches the server at the start of a
// broadcast, and how the listener counts gate encoding.
#include "tests/support/Eventually.h"
#include "tests/support/ProcessorAccess.h"
#include "tests/support/Reference.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/WsTestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using linktest::ConnectionLog;
using linktest::Step;

constexpr double kRate = 48000.0;
constexpr int kBlock = 480;
constexpr uint32_t kFlacBlock = 1920; // 40 ms at 48 kHz

// Points the link at the test server for the life of the fixture.
struct PortalBase
{
    explicit PortalBase(unsigned short port)
        : base("QVBRELO_BASE", "http://127.0.0.1:" + std::to_string(port))
    {
    }
    testsupport::ScopedEnvironment base;
};

// A processor prepared at 48 kHz whose session timer is stopped: the test drives the session.
struct OnAir
{
    explicit OnAir(linktest::Script script) : server(std::move(script)), base(server.port())
    {
        processor = std::make_unique<BreloProcessor>();
        access = std::make_unique<BreloProcessorTestAccess>(*processor);
        access->stopTicks();
        processor->prepareToPlay(kRate, kBlock);
    }

    template <typename Fn> void feed(int frames, Fn sample)
    {
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        for (int done = 0; done < frames; done += kBlock)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    buffer.setSample(c, i, sample());
            processor->processBlock(buffer, midi);
        }
    }
    void silence(int frames)
    {
        feed(frames, [] { return 0.0f; });
    }

    // Until the encode thread has taken everything written so far out of the ring.
    bool drained(std::chrono::milliseconds timeout = 20s) const
    {
        return waitFor([this] { return access->read() == access->written(); }, timeout);
    }

    template <typename Pred> static bool waitFor(Pred pred, std::chrono::milliseconds timeout)
    {
        return testsupport::eventually(pred, timeout, 2ms);
    }

    bool connected() const
    {
        return waitFor([this] { return access->link().currentState() == LinkState::Connected; }, 20s);
    }

    linktest::WsTestServer server;
    PortalBase base;
    std::unique_ptr<BreloProcessor> processor;
    std::unique_ptr<BreloProcessorTestAccess> access;
};

size_t binaryCount(const ConnectionLog& log)
{
    return static_cast<size_t>(
        std::count_if(log.messages.begin(), log.messages.end(), [](const auto& m) { return m.binary; }));
}

uint32_t sequenceOf(const std::string& frame)
{
    uint32_t v = 0;
    for (int i = 4; i >= 1; --i)
        v = (v << 8) | static_cast<uint8_t>(frame[static_cast<size_t>(i)]);
    return v;
}
} // namespace

TEST(OnAir, AudioLeftInTheRingFromTheLastBroadcastNeverReachesTheNext)
{
    OnAir t([](int) { return std::vector<Step>{Step::accept()}; });
    ASSERT_TRUE(t.access->prepareEncoder());

    // The end of the previous broadcast: loud noise captured but never drained.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    t.access->setOnAir(true);
    t.feed(24000, [&] { return noise(random); });
    t.access->setOnAir(false);
    ASSERT_EQ(t.access->written(), 24000u);
    ASSERT_EQ(t.access->read(), 0u);

    // The next broadcast, connected before the encode thread's first pass so nothing it sends is dropped.
    t.access->startLink("room-1", "key");
    ASSERT_TRUE(t.connected());
    ASSERT_TRUE(t.access->startEncodeThread());
    t.silence(48000);
    ASSERT_TRUE(t.drained());
    ASSERT_TRUE(t.server.waitUntil(
        [](const auto& logs) { return !logs.empty() && binaryCount(logs[0]) >= 20; }, 20s));
    t.access->stopStream();

    const auto logs = t.server.connections();
    ASSERT_EQ(logs.size(), 1u);
    int frames = 0;
    for (const auto& m : logs[0].messages)
    {
        if (!m.binary)
            continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(m.data.data());
        ASSERT_EQ(bytes[0], static_cast<uint8_t>(qvbrelo::Track::Flac));
        const auto decoded =
            streamtest::decodeFlacFrame(bytes + qvbrelo::kHeaderBytes, m.data.size() - qvbrelo::kHeaderBytes,
                                        kFlacBlock, static_cast<uint32_t>(kRate));
        ASSERT_TRUE(decoded.ok) << "frame " << frames;
        int peak = 0;
        for (int16_t s : decoded.interleaved)
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        // Digital silence comes out as dither of at most one step; the old noise peaks near 16384.
        EXPECT_LE(peak, 1) << "frame " << frames << " (sequence " << sequenceOf(m.data) << ")";
        ++frames;
    }
    EXPECT_GE(frames, 20);
}

TEST(OnAir, ATrackReportedAtZeroSendsNothingWhileItsNumberingRunsOn)
{
    // Nobody on FLAC until the test says "go"; then two listeners.
    OnAir t(
        [](int)
        {
            return std::vector<Step>{Step::accept(), Step::read(1),
                                     Step::sendText(R"({"type":"listeners","n":3,"flac":0,"opus":3})"),
                                     Step::readUntil("go"),
                                     Step::sendText(R"({"type":"listeners","n":5,"flac":2,"opus":3})")};
        });
    ASSERT_TRUE(t.access->prepareEncoder());
    t.access->beginLink("room-1", "key");
    ASSERT_TRUE(t.connected());
    ASSERT_TRUE(t.waitFor([&] { return t.access->link().flacListeners.load() == 0; }, 20s));

    // One second of audio while nobody listens: 25 blocks counted, none sent.
    constexpr uint32_t quietBlocks = 25;
    t.feed(static_cast<int>(quietBlocks * kFlacBlock), [] { return 0.25f; });
    ASSERT_TRUE(t.drained());
    ASSERT_TRUE(t.access->link().sendChat("go"));
    ASSERT_TRUE(t.waitFor([&] { return t.access->link().flacListeners.load() == 2; }, 20s));

    t.feed(static_cast<int>(10 * kFlacBlock), [] { return 0.25f; });
    ASSERT_TRUE(t.drained());
    ASSERT_TRUE(
        t.server.waitUntil([](const auto& logs) { return !logs.empty() && binaryCount(logs[0]) >= 5; }, 20s));
    t.access->stopStream();

    const auto log = t.server.connections().at(0);
    std::vector<uint32_t> sequences;
    bool afterGo = false;
    for (const auto& m : log.messages)
    {
        if (!m.binary)
        {
            afterGo = afterGo || m.data == "go";
            continue;
        }
        // The last quiet chunk may still be in flight when "go" is sent, but it was never encoded.
        EXPECT_TRUE(afterGo) << "frame " << sequenceOf(m.data) << " sent while nobody listened";
        sequences.push_back(sequenceOf(m.data));
    }
    ASSERT_GE(sequences.size(), 5u);
    // The first frame after the rise carries the number it would have had: the quiet blocks were counted.
    EXPECT_GE(sequences.front(), quietBlocks);
    for (size_t i = 1; i < sequences.size(); ++i)
        EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
}

TEST(OnAir, EachTrackIsGatedByItsOwnCountAndAnUnreportedCountMeansListening)
{
    struct Case
    {
        const char* counts; // the listener message, or empty for none at all
        bool opus;
        bool sends;
    };
    const Case cases[] = {
        {"", false, true},
        {R"({"type":"listeners","n":1,"opus":1})", false, true},
        {R"({"type":"listeners","n":1,"flac":0,"opus":1})", false, false},
        {R"({"type":"listeners","n":1,"flac":1})", true, true},
        {R"({"type":"listeners","n":1,"flac":1,"opus":0})", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.counts) + (c.opus ? " on Opus" : " on FLAC"));
        const std::string counts = c.counts;
        OnAir t(
            [counts](int)
            {
                std::vector<Step> steps{Step::accept(), Step::read(1)};
                if (!counts.empty())
                    steps.push_back(Step::sendText(counts));
                steps.push_back(Step::sendText("counted"));
                return steps;
            });
        t.processor->setFormat(c.opus);
        ASSERT_TRUE(t.access->prepareEncoder());
        t.access->beginLink("room-1", "key");
        ASSERT_TRUE(t.connected());
        // "counted" follows the counts, so once it is in the chat queue the counts are in place.
        bool counted = false;
        ASSERT_TRUE(t.waitFor(
            [&]
            {
                for (const auto& text : t.access->link().chat.drain())
                    counted = counted || text == "counted";
                return counted;
            },
            20s));

        t.feed(static_cast<int>(10 * kFlacBlock), [] { return 0.25f; });
        ASSERT_TRUE(t.drained());
        ASSERT_TRUE(t.access->link().sendChat("end"));
        ASSERT_TRUE(t.server.waitUntil(
            [](const auto& logs)
            {
                return !logs.empty() &&
                       std::any_of(logs[0].messages.begin(), logs[0].messages.end(),
                                   [](const auto& m) { return !m.binary && m.data == "end"; });
            },
            20s));
        if (c.sends)
        {
            ASSERT_TRUE(t.server.waitUntil([](const auto& logs) { return binaryCount(logs[0]) >= 5; }, 20s));
        }
        t.access->stopStream();

        const auto log = t.server.connections().at(0);
        if (c.sends)
        {
            EXPECT_GE(binaryCount(log), 5u);
            const auto track = c.opus ? qvbrelo::Track::Opus : qvbrelo::Track::Flac;
            for (const auto& m : log.messages)
            {
                if (m.binary)
                {
                    EXPECT_EQ(static_cast<uint8_t>(m.data[0]), static_cast<uint8_t>(track));
                }
            }
        }
        else
        {
            EXPECT_EQ(binaryCount(log), 0u);
        }
    }
}
