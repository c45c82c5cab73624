// Opus made by the portal from a lossless studio track: the transcoder on its own, then a room in
// the single process and in a cluster (in-memory bus), with fake sockets and real FLAC frames.
#include "service/bus/MemoryBus.h"
#include "service/cluster/EdgeRelay.h"
#include "service/cluster/IngestRelay.h"
#include "service/rooms/OpusTranscoder.h"
#include "service/rooms/RoomHub.h"
#include "service/rooms/TrackOffer.h"
#include "service/store/SqliteStore.h"
#include "stream/BreloEncoder.h"
#include "stream/FlacFrameEncoder.h"
#include "stream/StreamFrame.h"
#include "tests/service/ToneCheck.h"
#include "tests/support/Reference.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/StudioHello.h"

#include <boost/json.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <unistd.h>

using namespace breloportal;
using namespace tonecheck;

namespace
{
// ---- the transcoder on its own

struct RateCase
{
    double hostRate;
    std::size_t lessAtMost; // Opus frames the resampler may still hold at the end
};

// gtest finds this by argument-dependent lookup and uses it in failure messages; without it a
// RateCase would be shown as raw bytes.
void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.hostRate << "Hz";
}

class TranscoderRates : public ::testing::TestWithParam<RateCase>
{
};

TEST_P(TranscoderRates, LosslessToneComesOutAsDecodableOpusOnTheSameTimeLine)
{
    const auto flac = flacTone(GetParam().hostRate, 2.0);
    // Two seconds in 40 ms blocks are 50 frames, so 49 leaves room for exactly one block still
    // held by the studio's resampler.
    ASSERT_GE(flac.size(), 49u); // a resampling studio still holds the last block
    OpusTranscoder t;
    ASSERT_TRUE(t.ready());
    std::vector<std::string> opus;
    for (const auto& f : flac)
        t.push(f, opus);
    // The allowance is added on the left because both sizes are unsigned. At 44100 Hz, 50 lossless
    // frames must give 49 or 50 Opus frames; at 48000 Hz, where nothing is resampled, the two
    // sizes must be equal.
    ASSERT_GE(opus.size() + GetParam().lessAtMost, flac.size());
    ASSERT_LE(opus.size(), flac.size());
    // Block n of the Opus track covers block n of the lossless one.
    for (std::size_t i = 0; i < opus.size(); ++i)
        EXPECT_EQ(seqOf(opus[i]), seqOf(flac[i])) << i;
    expectTone(listen(opus));
    EXPECT_EQ(t.stats().undecodable, 0u);
}

// The lambda names each case by its rate, such as 44100. gtest allows only letters, digits and
// underscores in these names and needs them to be unique, so two cases with the same whole rate
// would clash.
INSTANTIATE_TEST_SUITE_P(HostRates, TranscoderRates,
                         ::testing::Values(RateCase{48000, 0}, RateCase{44100, 1}, RateCase{96000, 0},
                                           RateCase{32000, 1}),
                         [](const auto& p) { return std::to_string(int(p.param.hostRate)); });

// One second gives frames numbered 1 to 25. Indices 0 to 9 carry 1 to 10 and indices 12 to 19
// carry 13 to 20, so the transcoder meets one jump forward and later one step back.
TEST(Transcoder, AGapOrAReprepareStartsANewRunAtTheFrameThatCame)
{
    auto flac = flacTone(48000, 1.0);
    OpusTranscoder t;
    std::vector<std::string> opus;
    for (std::size_t i = 0; i < 10; ++i)
        t.push(flac[i], opus);
    // The studio dropped blocks 11 and 12; then it was prepared again and counts from 1.
    for (std::size_t i = 12; i < 20; ++i)
        t.push(flac[i], opus);
    // 0.4 seconds are ten frames, numbered from 1 again: after 20 the transcoder sees 1, which
    // must start a run just as a gap does.
    const auto again = flacTone(48000, 0.4);
    for (const auto& f : again)
        t.push(f, opus);
    std::vector<std::uint32_t> seqs;
    for (const auto& f : opus)
        seqs.push_back(seqOf(f));
    std::vector<std::uint32_t> want;
    for (std::uint32_t s = 1; s <= 10; ++s)
        want.push_back(s);
    for (std::uint32_t s = 13; s <= 20; ++s)
        want.push_back(s);
    for (std::uint32_t s = 1; s <= 10; ++s)
        want.push_back(s);
    EXPECT_EQ(seqs, want);
    // The very first frame counts as a restart too: one for the start, one for the jump from 10 to
    // 13, one for the fall from 20 to 1.
    EXPECT_EQ(t.stats().restarts, 3u);
}

// At 44100 Hz the transcoder has to resample, so it carries samples from one block to the next.
// Those left over at a gap must not leak into the new run or shift its numbers.
TEST(Transcoder, AfterAGapAResampledRunStartsCleanAndOnItsOwnNumbers)
{
    const auto flac = flacTone(44100, 2.0);
    OpusTranscoder t;
    std::vector<std::string> before, after;
    for (std::size_t i = 0; i < 10; ++i)
        t.push(flac[i], before);
    // Index 15 carries number 16, so 11 to 15 are missing. Output i of the new run therefore
    // belongs to flac[15 + i].
    for (std::size_t i = 15; i < flac.size(); ++i)
        t.push(flac[i], after);
    ASSERT_FALSE(before.empty());
    // The resampler may keep the end of the old run, so the last number can be below 10, but no
    // frame may claim a block that was never pushed.
    EXPECT_LE(seqOf(before.back()), 10u);
    // The new run begins at the first frame after the gap, with nothing of the old run in it.
    ASSERT_GE(after.size() + 1, flac.size() - 15);
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(seqOf(after[i]), seqOf(flac[15 + i]));
    expectTone(listen(after));
}

TEST(Transcoder, FramesLibFlacCannotDecodeGiveNothingAndTheRunGoesOn)
{
    auto flac = flacTone(48000, 0.4);
    OpusTranscoder t;
    std::vector<std::string> opus;
    t.push(flac[0], opus);
    // The stream header and the first bytes of the FLAC data stay as they were, so the frame still
    // looks right from outside and fails only when it is decoded.
    std::string broken = flac[1];
    for (std::size_t i = 14; i < broken.size(); ++i)
        broken[i] = static_cast<char>(broken[i] ^ 0x5A); // the frame's CRC no longer holds
    // Ten header bytes come before the FLAC data. The first one names the track, and 3 is the
    // lossless one, as FakePeer::frames is asked for it below.
    std::string sync(10, '\0');
    sync[0] = 3;
    sync += std::string("\xFF\xF8\x00\x00", 4); // a sync code and nothing a frame header needs
    // Well-formed FLAC, but not a studio's 40 ms: a long block, and a rate above any stream rate.
    auto framed = [](std::uint32_t frames, std::uint32_t rate)
    {
        // Interleaved stereo, hence two samples for each frame of audio.
        std::vector<std::int16_t> pcm(2 * frames, 1000);
        std::vector<std::uint8_t> message;
        qvbrelo::writeHeader(message, qvbrelo::Track::Flac, 2, rate, 2);
        qvbrelo::FlacFrameEncoder encoder;
        // Outside the streamable subset, as a hostile studio may send.
        EXPECT_TRUE(encoder.encode(pcm.data(), frames, 2, rate, message, {5, 0, false}));
        return std::string(message.begin(), message.end());
    };
    // The long block has 16384 frames at 48000 Hz, about 341 ms. The last one does last 40 ms
    // (3840 at 96000 Hz), so only its rate can be the reason to refuse it.
    for (const auto& bad : {broken, sync, framed(16384, 48000), framed(3840, 96000)})
        t.push(bad, opus);
    for (std::size_t i = 2; i < flac.size(); ++i)
        t.push(flac[i], opus);
    // Each of the four bad frames is counted once. Ten frames were made and the second was
    // replaced by bad ones, so nine Opus frames come out, and the one after number 1 carries 3.
    EXPECT_EQ(t.stats().undecodable, 4u);
    ASSERT_EQ(opus.size(), flac.size() - 1);
    EXPECT_EQ(seqOf(opus[1]), 3u);
}

TEST(Transcoder, DamagedFramesNeverGiveAMalformedFrame)
{
    // What a hostile or broken studio may send after the frame check: real frames with bytes changed
    // or cut short.
    const auto flac = flacTone(44100, 1.0);
    OpusTranscoder t;
    // A fixed seed gives the same 2000 damaged frames on every run, so a failure can be repeated.
    std::mt19937 random(25);
    std::vector<std::string> opus;
    for (int round = 0; round < 2000; ++round)
    {
        // A copy, so damage does not pile up on the same frame from round to round.
        auto f = flac[static_cast<std::size_t>(round) % flac.size()];
        // One to eight writes, which may hit the same byte twice. They start at index 10, so the
        // stream header is left whole and the damage falls on the FLAC data.
        const auto changes = 1 + random() % 8;
        for (std::uint32_t c = 0; c < changes; ++c)
            f[10 + random() % (f.size() - 10)] = static_cast<char>(random());
        // Every fifth frame is also cut, to no less than 12 bytes: the header and at least two
        // bytes after it.
        if (round % 5 == 0)
            f.resize(12 + random() % (f.size() - 12));
        // Only frames that pass the check are pushed, as the transcoder is tried here with what
        // gets past it.
        if (!checkFrame(f))
            continue;
        t.push(f, opus);
    }
    // Keeps the test from passing without doing its work: more than half of the rounds must reach
    // the decoder and be refused there.
    EXPECT_GT(t.stats().undecodable, 1000u);
    for (const auto& o : opus)
    {
        const auto info = checkFrame(o);
        // Has to be an ASSERT, since the next line reads through info.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->track, FrameTrack::Opus);
    }
}

TEST(TrackOffer, WhatListenersCanGetAndWhatTheStudioIsTold)
{
    EXPECT_EQ(trackOffer(FrameTrack::Flac, true), (TrackOffer{true, true}));
    EXPECT_EQ(trackOffer(FrameTrack::Flac, false), (TrackOffer{true, false}));
    EXPECT_EQ(trackOffer(FrameTrack::Opus, true), (TrackOffer{false, true}));
    EXPECT_EQ(tracksJson({true, false}), R"({"type":"tracks","flac":true,"opus":false})");

    // Tallies are listeners in all, on lossless, on Opus. For a lossless studio the Opus takers
    // are added to the lossless tally it is told: {3, 2, 1} becomes {3, 3, 1}, because their Opus
    // is made from its lossless frames. An Opus studio is told the tallies unchanged, and nothing
    // is transcoded for it.
    struct Case
    {
        FrameTrack studio;
        ListenerCounts counts, told;
        bool transcode;
    };
    for (const auto& c : {Case{FrameTrack::Flac, {3, 0, 3}, {3, 3, 3}, true},
                          Case{FrameTrack::Flac, {3, 2, 1}, {3, 3, 1}, true},
                          Case{FrameTrack::Flac, {2, 2, 0}, {2, 2, 0}, false},
                          Case{FrameTrack::Opus, {3, 1, 2}, {3, 1, 2}, false},
                          Case{FrameTrack::Flac, {0, 0, 0}, {0, 0, 0}, false}})
    {
        EXPECT_EQ(studioCounts(c.studio, c.counts), c.told);
        EXPECT_EQ(wantsTranscode(c.studio, c.counts), c.transcode);
    }
}

// ---- rooms

struct Sent
{
    bool binary = false;
    std::string data;
};

// Stands at either end, as studio or as listener, and records what it is sent so that a test can
// compare it afterwards.
class FakePeer final : public Peer
{
public:
    void send(std::shared_ptr<const std::string> data, bool binary) override
    {
        got.push_back(Sent{binary, *data});
    }
    // Kept apart from got, so got.back() is still the last text or frame when tallies are sent as
    // well.
    void sendCounts(std::string text) override { counts.push_back(std::move(text)); }
    void close(std::uint16_t, const std::string&) override {}

    // Picks binary messages by their first byte, the track: 2 for Opus, 3 for lossless. The order
    // of arrival is kept.
    std::vector<std::string> frames(std::uint8_t track) const
    {
        std::vector<std::string> out;
        for (const auto& m : got)
            if (m.binary && !m.data.empty() && static_cast<std::uint8_t>(m.data[0]) == track)
                out.push_back(m.data);
        return out;
    }
    // Returns whole messages, which the tests compare as strings, so the order of the JSON keys
    // matters too.
    std::vector<std::string> tracks() const
    {
        std::vector<std::string> out;
        for (const auto& m : got)
            if (!m.binary && m.data.find(R"("type":"tracks")") != std::string::npos)
                out.push_back(m.data);
        return out;
    }
    // The studio's last counts as {n, flac, opus}.
    std::array<std::int64_t, 3> lastCounts() const
    {
        // No real tally is negative, so a test that expects counts fails plainly when none were
        // sent.
        if (counts.empty())
            return {-1, -1, -1};
        const auto o = boost::json::parse(counts.back()).as_object();
        return {o.at("n").as_int64(), o.at("flac").as_int64(), o.at("opus").as_int64()};
    }
    std::vector<Sent> got;
    std::vector<std::string> counts;
};

const std::string helloFlac = testsupport::studioHello();
const std::string helloOpus = testsupport::studioHello("opus");
const std::string pickOpus = R"({"type":"track","track":"opus"})";
const std::string pickFollow = R"({"type":"track","track":"follow"})";
const std::string tracksBoth = R"({"type":"tracks","flac":true,"opus":true})";
const std::string tracksOpusOnly = R"({"type":"tracks","flac":false,"opus":true})";

// The order of the members matters: the store's path is built from scratch, so scratch must be
// constructed first, and the store is destroyed before it.
class RoomFixture : public ::testing::Test
{
protected:
    RoomFixture() : scratch("brelo-transcode"), store(scratch / "portal.db")
    {
        // The account comes first, as the device and the room both name it. The device's key hash
        // is the one the tests later open the ingest with.
        store.ensureAccount("studio@example.org");
        store.putDevice("studio@example.org", "Studio Mac", keyHash, clock.nowMs());
        store.addRoom(RoomRecord{roomId, "studio@example.org", "Night show", clock.nowMs(), 0, 0});
    }
    static std::shared_ptr<const std::string> shared(const std::string& s)
    {
        return std::make_shared<const std::string>(s);
    }

    testsupport::ScratchFolder scratch;
    SqliteStore store;
    Clock clock;
    const std::string keyHash = std::string(64, 'a');
    const std::string roomId = "00112233aabbccdd";
};

class HubTranscode : public RoomFixture
{
protected:
    // Joins first and picks afterwards in a text of its own, as two separate calls to the hub.
    // Without a pick the listener stays on the track the studio sends.
    std::shared_ptr<FakePeer> listener(const std::string& pick = "")
    {
        auto peer = std::make_shared<FakePeer>();
        hub.listenerOpened(peer, roomId, "192.0.2.1");
        if (!pick.empty())
            hub.listenerText(peer.get(), pick);
        return peer;
    }
    void stream(const std::vector<std::string>& frames)
    {
        for (const auto& f : frames)
            hub.ingestBinary(studio.get(), shared(f));
    }

    // Built from the store and the clock of the base class, which are constructed before it. The
    // hub gets the studio as a shared pointer on opening, and after that its raw pointer says
    // which peer is speaking.
    RoomHub hub{store, clock};
    std::shared_ptr<FakePeer> studio = std::make_shared<FakePeer>();
};

TEST_F(HubTranscode, AnOpusListenerOfALosslessStudioHearsTheToneAndTheLosslessListenerTheStudiosFrames)
{
    hub.ingestOpened(studio, roomId, keyHash);
    hub.ingestText(studio.get(), helloFlac);
    auto lossless = listener();
    auto opus = listener(pickOpus);
    const auto flac = flacTone(48000, 2.0);
    stream(flac);

    // Equal byte for byte: the lossless frames are passed on as they came, even while Opus is
    // being made from them.
    EXPECT_EQ(lossless->frames(3), flac);
    EXPECT_TRUE(lossless->frames(2).empty());
    EXPECT_TRUE(opus->frames(3).empty());
    ASSERT_EQ(opus->frames(2).size(), flac.size());
    expectTone(listen(opus->frames(2)));
    // Once per room, however many take it.
    auto second = listener(pickOpus);
    stream(flacTone(48000, 0.4));
    // The second tone counts from 1 again, which restarts the run inside the transcoder but does
    // not start another transcoder.
    EXPECT_EQ(second->frames(2).size(), 10u);
    EXPECT_EQ(hub.stats().transcodesStarted, 1u);
    // Frames are counted once, not once for each taker: 50 from the first tone and 10 from the
    // second, though two listeners took the last ten.
    EXPECT_EQ(hub.stats().framesTranscoded, flac.size() + 10);
}

TEST_F(HubTranscode, TheTranscoderRunsOnlyWhileSomeoneTakesOpusFromALosslessStudio)
{
    hub.ingestOpened(studio, roomId, keyHash);
    hub.ingestText(studio.get(), helloFlac);
    auto a = listener();
    EXPECT_FALSE(hub.transcoding(roomId));
    hub.listenerText(a.get(), pickOpus);
    EXPECT_TRUE(hub.transcoding(roomId));
    auto b = listener(pickOpus);
    // One taker leaves while b still takes Opus, so the transcoder has to stay.
    hub.listenerClosed(a.get());
    EXPECT_TRUE(hub.transcoding(roomId));
    hub.listenerText(b.get(), pickFollow);
    EXPECT_FALSE(hub.transcoding(roomId));
    hub.listenerText(b.get(), pickOpus);
    EXPECT_TRUE(hub.transcoding(roomId));
    // The studio goes over to Opus: its own frames serve, nothing is made.
    hub.ingestText(studio.get(), helloOpus);
    EXPECT_FALSE(hub.transcoding(roomId));
    hub.ingestText(studio.get(), helloFlac);
    EXPECT_TRUE(hub.transcoding(roomId));
    hub.ingestClosed(studio.get());
    EXPECT_FALSE(hub.transcoding(roomId));
    // No new hello is sent here: with the studio back and b still on Opus, transcoding resumes on
    // opening alone.
    hub.ingestOpened(studio, roomId, keyHash);
    EXPECT_TRUE(hub.transcoding(roomId));
    hub.listenerClosed(b.get());
    EXPECT_FALSE(hub.transcoding(roomId));
    // The four starts are a's pick, b's return from follow to Opus, the studio's return to
    // lossless, and its reconnection. b's first pick adds none, as the transcoder was already
    // running.
    EXPECT_EQ(hub.stats().transcodesStarted, 4u);
}

TEST_F(HubTranscode, TheStudioKeepsItsLosslessTrackOpenForListenersOnMadeOpus)
{
    hub.ingestOpened(studio, roomId, keyHash);
    hub.ingestText(studio.get(), helloFlac);
    auto a = listener(pickOpus);
    // The only listener takes Opus, yet the lossless tally is 1: at 0 the studio would have no
    // reason to send the frames the Opus is made from.
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{1, 1, 1}));
    auto b = listener();
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{2, 2, 1}));
    hub.listenerClosed(b.get());
    hub.ingestText(studio.get(), helloOpus);
    // Once the studio sends Opus itself, the tallies go out as they are, so lossless falls to 0.
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{1, 0, 1}));
}

TEST_F(HubTranscode, ListenersHearWhichTracksTheyCanGetOnJoiningAndWhenItChanges)
{
    auto early = listener(); // before any studio: the room counts as lossless, like its tallies
    EXPECT_EQ(early->tracks(), std::vector<std::string>{tracksBoth});
    hub.ingestOpened(studio, roomId, keyHash);
    hub.ingestText(studio.get(), helloOpus);
    EXPECT_EQ(early->tracks(), (std::vector<std::string>{tracksBoth, tracksOpusOnly}));
    // The hello stays the last text before the frames it describes.
    ASSERT_FALSE(early->got.empty());
    EXPECT_NE(early->got.back().data.find(R"("track":"opus")"), std::string::npos);
    auto late = listener(pickOpus);
    // A listener who joins after the hello gets the present offer alone, not the earlier one.
    EXPECT_EQ(late->tracks(), std::vector<std::string>{tracksOpusOnly});
    hub.ingestText(studio.get(), helloOpus); // no change, no message
    hub.ingestText(studio.get(), helloFlac);
    EXPECT_EQ(early->tracks(), (std::vector<std::string>{tracksBoth, tracksOpusOnly, tracksBoth}));
    EXPECT_EQ(late->tracks(), (std::vector<std::string>{tracksOpusOnly, tracksBoth}));
}

// ---- a cluster: one ingest, two edges over the in-memory bus

class BusTranscode : public RoomFixture
{
protected:
    void settle()
    {
        // poll leaves the context stopped once it runs out of work, and a stopped context runs
        // nothing more until restart. poll itself runs whatever is ready, including handlers added
        // meanwhile, and never waits.
        ioc.restart();
        ioc.poll();
    }
    // Moves time on in steps of 250 ms, rounding up, so 300 would pass 500. The edges tick first
    // and the bus is emptied before the ingest ticks, so what they report is there for it in the
    // same step.
    void pass(std::int64_t ms)
    {
        for (std::int64_t done = 0; done < ms; done += 250)
        {
            clock.advance(250);
            edgeA.tick();
            edgeB.tick();
            settle();
            ingest.tick();
            settle();
        }
    }
    std::shared_ptr<FakePeer> listenerAt(EdgeRelay& edge, const std::string& pick = "")
    {
        auto peer = std::make_shared<FakePeer>();
        edge.opened(peer, roomId, "192.0.2.1");
        if (!pick.empty())
            edge.text(peer.get(), pick);
        settle();
        return peer;
    }
    void stream(const std::vector<std::string>& frames)
    {
        for (const auto& f : frames)
        {
            // Delivering after each frame hands them to the edges one at a time, as in a live
            // stream, not as one backlog.
            ingest.binary(studio.get(), shared(f));
            settle();
        }
    }

    // Declared in order of use: the bus needs the context and the relays need the bus. Destruction
    // runs the other way, so the relays go first.
    boost::asio::io_context ioc;
    MemoryBus bus{ioc};
    IngestRelay ingest{bus, store, clock, "ingest-1"};
    EdgeRelay edgeA{bus, store, clock, ServiceLimits{}, "edge-a"};
    EdgeRelay edgeB{bus, store, clock, ServiceLimits{}, "edge-b"};
    std::shared_ptr<FakePeer> studio = std::make_shared<FakePeer>();
};

TEST_F(BusTranscode, TheIngestMakesOpusOnceForEveryEdgeWhileTheSummedTalliesAskForIt)
{
    ingest.opened(studio, roomId, keyHash);
    ingest.text(studio.get(), helloFlac);
    settle();
    auto lossless = listenerAt(edgeA);
    auto opusA = listenerAt(edgeA, pickOpus);
    auto opusB = listenerAt(edgeB, pickOpus);
    pass(250);
    EXPECT_TRUE(ingest.transcoding(roomId));
    // Summed over both edges: one lossless and two Opus listeners make three, and the lossless
    // tally is raised from 1 to 3.
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{3, 3, 2}));

    const auto flac = flacTone(48000, 2.0);
    stream(flac);
    EXPECT_EQ(lossless->frames(3), flac);
    EXPECT_TRUE(lossless->frames(2).empty());
    // The same bytes at both edges, as one transcoder at the ingest serves them both.
    EXPECT_EQ(opusA->frames(2), opusB->frames(2));
    ASSERT_EQ(opusB->frames(2).size(), flac.size());
    expectTone(listen(opusB->frames(2)));
    // One message only: edge B's first assumption, a lossless room, agrees with the studio's
    // hello, so there is no change to tell.
    EXPECT_EQ(opusB->tracks(), std::vector<std::string>{tracksBoth});

    edgeA.closed(opusA.get());
    edgeB.closed(opusB.get());
    settle();
    // The ingest learns of the departures through the edges' tallies, so time has to pass before
    // it stops.
    pass(250);
    EXPECT_FALSE(ingest.transcoding(roomId));
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{1, 1, 0}));
}

TEST_F(BusTranscode, EdgeListenersHearWhichTracksTheStudioAllows)
{
    ingest.opened(studio, roomId, keyHash);
    ingest.text(studio.get(), helloOpus);
    settle();
    // The edge's first listener of the room comes before the edge has the hello: the room counts as
    // lossless there, as in its tallies, until the hello the edge asked for comes.
    auto a = listenerAt(edgeA, pickOpus);
    EXPECT_EQ(a->tracks(), (std::vector<std::string>{tracksBoth, tracksOpusOnly}));
    ASSERT_FALSE(a->got.empty());
    EXPECT_NE(a->got.back().data.find(R"("track":"opus")"), std::string::npos);
    auto b = listenerAt(edgeA);
    EXPECT_EQ(b->tracks(), std::vector<std::string>{tracksOpusOnly});
    // Listener a did pick Opus, but the studio sends it already, so there is nothing to make.
    EXPECT_FALSE(ingest.transcoding(roomId));
    ingest.text(studio.get(), helloFlac);
    settle();
    pass(250);
    EXPECT_EQ(a->tracks(), (std::vector<std::string>{tracksBoth, tracksOpusOnly, tracksBoth}));
    EXPECT_EQ(b->tracks(), (std::vector<std::string>{tracksOpusOnly, tracksBoth}));
    EXPECT_TRUE(ingest.transcoding(roomId));
}
} // namespace
