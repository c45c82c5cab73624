// From the host's audio to a listener of the reference service: sign in, go LIVE, decode what
// arrives and compare it with what went in.
#include "portal/PortalApi.h"
#include "portal/TokenStore.h"
#include "tests/e2e/Listener.h"
#include "tests/support/Reference.h"
#include "tests/support/Studio.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <map>

namespace
{
// A sawtooth rising 4 LSB per sample: every 16-bit value says which frame it came from, so the
// decoded audio can be lined up with the input exactly.
int rampValue(uint64_t frame, int channel)
{
    // The ramp repeats every 16000 frames and stays within -32000..31996. The right channel runs
    // half a period ahead: frame 0 gives -32000 on the left and 0 on the right, frame 8000 the
    // reverse, so swapped channels cannot pass.
    const auto v = static_cast<int>((4 * frame + (channel == 1 ? 32000u : 0u)) % 64000u) - 32000;
    return v;
}

float ramp(uint64_t frame, int channel)
{
    // 32768 is a power of two, so each ramp value becomes a float without rounding.
    return static_cast<float>(rampValue(frame, channel)) / 32768.0f;
}

// As these tests read a frame, byte 0 is the track (2 Opus, 3 FLAC), the sequence number starts at
// byte 1, the sample rate at byte 5 and the audio at byte 10.
uint32_t sequenceOf(const std::vector<uint8_t>& f)
{
    return streamtest::read32(f, 1);
}

// Keeps the order of arrival. Frames without any payload are dropped, so callers may take data() +
// 10 and size() - 10 of what is returned.
std::vector<std::vector<uint8_t>> ofTrack(const std::vector<std::vector<uint8_t>>& frames, uint8_t track)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames)
        if (f.size() > 10 && f[0] == track)
            out.push_back(f);
    return out;
}

size_t countTrack(const std::vector<std::vector<uint8_t>>& frames, uint8_t track)
{
    return ofTrack(frames, track).size();
}
} // namespace

TEST(Broadcast, LosslessAudioReachesAListenerBitExactWithinTheDither)
{
    Studio studio;
    ASSERT_TRUE(studio.portal.running());
    studio.processor.prepareToPlay(48000, 512);
    HostThread host(studio.processor, 48000, 512, ramp);
    ASSERT_TRUE(studio.signIn());
    ASSERT_TRUE(studio.goLive());
    EXPECT_TRUE(studio.processor.view().url.startsWith(juce::String(studio.portal.origin()) + "/l/"));
    EXPECT_EQ(studio.clipboardSeenByOthers(), studio.processor.view().url);

    Listener listener(studio.portal.origin(), studio.roomId());
    // A FLAC frame holds 1920 samples per channel, 40 ms at 48000 Hz, so 50 frames are two seconds
    // of audio.
    ASSERT_TRUE(listener.waitUntil([](auto&, auto& frames) { return countTrack(frames, 3) >= 50; }, 20000));
    const auto texts = listener.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "{\"hello\":1,\"sr\":48000,\"ch\":2,\"track\":\"flac\",\"plugin\":\"0.1.6\"}");
    EXPECT_GE(studio.processor.view().listeners, 1);

    const auto frames = ofTrack(listener.frames(), 3);
    int64_t expectedFrame = -1;
    uint32_t previous = 0;
    for (const auto& f : frames)
    {
        // 0 means no frame seen yet: the listener joins a running stream, so its first number is
        // not fixed.
        if (previous != 0)
        {
            ASSERT_EQ(sequenceOf(f), previous + 1) << "frames of a listened track are contiguous";
        }
        previous = sequenceOf(f);
        ASSERT_EQ(streamtest::read32(f, 5), 48000u);
        const auto d = streamtest::decodeFlacFrame(f.data() + 10, f.size() - 10, 1920, 48000);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.interleaved.size(), 2u * 1920u);
        if (expectedFrame < 0)
        {
            // Line up: the left ramp value names the frame (modulo one period).
            const int v = d.interleaved[0];
            // Inverts rampValue. Adding 2 before the division rounds to the nearest step, so a
            // dither error of 1 still names the right frame: frame 100 is -31600, and both -31601
            // and -31599 give 100.
            expectedFrame = static_cast<int64_t>(((v + 32000 + 2) / 4) % 16000);
        }
        for (size_t i = 0; i < 1920; ++i)
        {
            const auto frame = static_cast<uint64_t>(expectedFrame) + i;
            // The dither may move a sample by one step, while neighbouring ramp values differ by
            // 4, so a shift of a single sample already fails.
            ASSERT_LE(std::abs(d.interleaved[2 * i] - rampValue(frame, 0)), 1)
                << "sequence " << previous << " i " << i;
            ASSERT_LE(std::abs(d.interleaved[2 * i + 1] - rampValue(frame, 1)), 1) << "sequence " << previous;
        }
        // The position is taken from the first frame only and then counted on, so audio lost or
        // repeated between frames shows up as a mismatch.
        expectedFrame += 1920;
    }

    studio.processor.setStreaming(false);
    EXPECT_TRUE(listener.waitUntil(
        [](auto& t, auto&) { return !t.empty() && t.back().find("\"type\":\"ended\"") != std::string::npos; },
        10000))
        << "stopping ends the room for its listeners";
}

TEST(Broadcast, SwitchingToOpusOnAirChangesTheTrackWithoutReconnecting)
{
    Studio studio;
    studio.processor.prepareToPlay(44100, 441);
    // Different tones left and right, at 44100 Hz so that the Opus track, decoded at 48000 Hz
    // below, has to be resampled.
    HostThread host(studio.processor, 44100, 441,
                    [](uint64_t i, int c)
                    {
                        const double t = static_cast<double>(i) / 44100.0;
                        return static_cast<float>(0.5 *
                                                  std::sin(6.283185307179586 * (c ? 330.0 : 220.0) * t));
                    });
    ASSERT_TRUE(studio.signIn());
    ASSERT_TRUE(studio.goLive());
    Listener listener(studio.portal.origin(), studio.roomId());
    // FLAC frames must have arrived before the switch, since the numbering check below compares
    // the first Opus frame with the FLAC frame before it.
    ASSERT_TRUE(listener.waitUntil([](auto&, auto& frames) { return countTrack(frames, 3) >= 10; }, 20000));

    studio.processor.setFormat(true);
    ASSERT_TRUE(listener.waitUntil([](auto&, auto& frames) { return countTrack(frames, 2) >= 60; }, 20000));
    EXPECT_EQ(studio.processor.view().net, LinkState::Connected);

    // One new hello announced the switch; the FLAC rate stays in "sr".
    int hellos = 0;
    // rfind with position 0 is a prefix test, so other texts that merely contain the word are not
    // counted.
    for (const auto& t : listener.texts())
        if (t.rfind("{\"hello\"", 0) == 0)
            ++hellos;
    EXPECT_EQ(hellos, 2);
    EXPECT_NE(listener.texts().back().find("\"track\":\"opus\""), std::string::npos);

    // After the switch only Opus frames come, and they decode to the two tones.
    const auto all = listener.frames();
    size_t firstOpus = 0;
    while (firstOpus < all.size() && all[firstOpus][0] != 2)
        ++firstOpus;
    for (size_t i = firstOpus; i < all.size(); ++i)
        ASSERT_EQ(all[i][0], 2) << "frame " << i;
    // The Opus counter kept counting while FLAC was on: it carries on near the FLAC numbers
    // (the Opus track's resampler holds back about one block at 44100 Hz), not from 1.
    ASSERT_GT(firstOpus, 0u);
    // Lets Opus lag by two numbers at most: after FLAC frame 40 the first Opus frame must be 38 or
    // higher. Adding on both sides avoids unsigned subtraction.
    EXPECT_GE(sequenceOf(all[firstOpus]) + 3, sequenceOf(all[firstOpus - 1]) + 1);
    EXPECT_GT(sequenceOf(all[firstOpus]), 5u);

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_EQ(error, OPUS_OK);
    // Room for one packet: 960 stereo samples, 20 ms at 48000 Hz. Each frame carries two of them.
    std::vector<float> pcm(2 * 960);
    double energy = 0;
    size_t samples = 0;
    for (size_t i = firstOpus; i < all.size(); ++i)
    {
        const auto packets = streamtest::splitOpusPayload(all[i]);
        ASSERT_TRUE(packets.ok);
        // Both packets go through the one decoder in stream order, because Opus decoding depends
        // on the packets before.
        for (const auto* p : {&packets.first, &packets.second})
        {
            ASSERT_EQ(
                opus_decode_float(decoder, p->data(), static_cast<opus_int32>(p->size()), pcm.data(), 960, 0),
                960);
            // Leaves the first six frames out of the level measurement, while the decoder settles;
            // they are still decoded.
            if (i > firstOpus + 5)
                for (float s : pcm)
                {
                    energy += s * s;
                    ++samples;
                }
        }
    }
    opus_decoder_destroy(decoder);
    // Two sines of amplitude 0.5: an RMS of about 0.354.
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(samples)), 0.354, 0.05);
}

TEST(Broadcast, WhenTheHostStopsSilenceKeepsTheTimeAxisContinuous)
{
    Studio studio;
    studio.processor.prepareToPlay(48000, 512);
    HostThread host(studio.processor, 48000, 512, ramp);
    ASSERT_TRUE(studio.signIn());
    ASSERT_TRUE(studio.goLive());
    Listener listener(studio.portal.origin(), studio.roomId());
    ASSERT_TRUE(listener.waitUntil([](auto&, auto& frames) { return countTrack(frames, 3) >= 10; }, 20000));

    host.pause(true);
    studio.pump(2000);
    host.pause(false);
    // Counted after the host resumes, so the wait for 25 more frames, about a second, lets the end
    // of the pause reach the listener too.
    const auto before = listener.frames().size();
    ASSERT_TRUE(listener.waitUntil([&](auto&, auto& frames) { return frames.size() >= before + 25; }, 20000));

    const auto frames = ofTrack(listener.frames(), 3);
    size_t silent = 0;
    for (size_t i = 1; i < frames.size(); ++i)
    {
        ASSERT_EQ(sequenceOf(frames[i]), sequenceOf(frames[i - 1]) + 1) << "no gap in the stream's numbering";
        const auto d = streamtest::decodeFlacFrame(frames[i].data() + 10, frames[i].size() - 10, 1920, 48000);
        ASSERT_TRUE(d.ok);
        // Quiet means every sample of both channels is within one step of zero. A ramp frame
        // climbs by thousands, so it cannot be mistaken for silence.
        bool quiet = true;
        for (auto s : d.interleaved)
            quiet = quiet && std::abs(s) <= 1;
        silent += quiet ? 1 : 0;
    }
    // Two seconds without the host: about 50 frames, all of them synthesised silence.
    EXPECT_GE(silent, 40u);
    EXPECT_LE(silent, 60u);
}

TEST(Broadcast, EndingTheRoomOnThePortalStopsWithANoticeAndKeepsTheChat)
{
    Studio studio;
    studio.processor.prepareToPlay(48000, 512);
    HostThread host(studio.processor, 48000, 512, ramp);
    ASSERT_TRUE(studio.signIn());
    ASSERT_TRUE(studio.goLive());

    // Another client of the account ends the room (as the portal's web site would).
    juce::String key;
    {
        // Signing in stored the account key; reading it back lets the test call the portal
        // directly, past the processor.
        auto stored = TokenStore::load();
        key = juce::String::fromUTF8(stored.data(), static_cast<int>(stored.size()));
    }
    ASSERT_TRUE(key.isNotEmpty());
    EXPECT_EQ(PortalApi::endRoom(key, juce::String(studio.roomId())), 200);

    // The test never calls setStreaming(false), so the processor has to notice the end by itself.
    ASSERT_TRUE(studio.until([&] { return !studio.processor.view().streaming; }));
    const auto v = studio.processor.view();
    EXPECT_EQ(v.notice, "This broadcast has ended.");
    EXPECT_FALSE(v.noticeErr);
    EXPECT_TRUE(v.room) << "the chat stays readable";
    EXPECT_FALSE(v.chatOpen);
}

TEST(Broadcast, AHostRateChangeOnAirReGreetsAndRestartsTheNumbering)
{
    Studio studio;
    studio.processor.prepareToPlay(48000, 480);
    // Held by pointer so that the first host thread can be destroyed before prepareToPlay runs
    // again and a new one started at the new rate.
    auto host = std::make_unique<HostThread>(studio.processor, 48000, 480, ramp);
    ASSERT_TRUE(studio.signIn());
    ASSERT_TRUE(studio.goLive());
    Listener listener(studio.portal.origin(), studio.roomId());
    ASSERT_TRUE(listener.waitUntil([](auto&, auto& frames) { return countTrack(frames, 3) >= 10; }, 20000));

    // The host stops, re-prepares at 44100 Hz and plays on.
    host.reset();
    studio.processor.prepareToPlay(44100, 441);
    host = std::make_unique<HostThread>(studio.processor, 44100, 441, ramp);
    ASSERT_TRUE(listener.waitUntil(
        [](auto&, auto& frames) {
            // The newest frame must carry the new rate; the count alone could be met by frames
            // from before the change.
            return !frames.empty() && streamtest::read32(frames.back(), 5) == 44100u &&
                   countTrack(frames, 3) >= 20;
        },
        20000));

    const auto texts = listener.texts();
    EXPECT_EQ(texts.back(), "{\"hello\":1,\"sr\":44100,\"ch\":2,\"track\":\"flac\",\"plugin\":\"0.1.6\"}");
    const auto frames = ofTrack(listener.frames(), 3);
    size_t first44k = 0;
    while (streamtest::read32(frames[first44k], 5) != 44100u)
        ++first44k;
    EXPECT_LE(sequenceOf(frames[first44k]), 3u) << "a new prepare restarts the numbering";
    // 1764 samples at 44100 Hz last 40 ms, just as 1920 do at 48000 Hz.
    const auto d =
        streamtest::decodeFlacFrame(frames.back().data() + 10, frames.back().size() - 10, 1764, 44100);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.interleaved.size(), 2u * 1764u);
    EXPECT_EQ(studio.processor.view().net, LinkState::Connected) << "the same connection carries on";
}
