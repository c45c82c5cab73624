/*
 * Checks how BreloEncoder cuts audio into blocks and numbers them on its two tracks. Both counters
 * advance with the audio, whichever track is selected and whether or not frames are sent, so a
 * frame's number tells its place in the stream. The tests feed audio in pieces, switch tracks or
 * sending in between, and read the number from the frame or from the encoder's counters. Only a
 * new prepare sets the counters back and discards a part-filled block.
 */
#include "stream/BreloEncoder.h"
#include "tests/support/Reference.h"

#include <gtest/gtest.h>

using namespace qvbrelo;
using namespace streamtest;

namespace
{
// Positions and lengths are in stereo sample frames, hence the doubling: slice(audio, 960, 960)
// copies floats 1920 to 3839.
std::vector<float> slice(const std::vector<float>& audio, size_t fromFrame, size_t frames)
{
    return {audio.begin() + long(2 * fromFrame), audio.begin() + long(2 * (fromFrame + frames))};
}

Track trackOf(const std::vector<uint8_t>& m)
{
    // The first byte of a frame is the numeric value of its Track; at() throws on an empty frame
    // instead of reading past it.
    return static_cast<Track>(m.at(0));
}
} // namespace

TEST(BreloEncoderSequence, OneFrameOnceTheBlockIsWhole)
{
    for (Track track : {Track::Flac, Track::Opus})
    {
        SCOPED_TRACE(int(track));
        BreloEncoder encoder;
        encoder.setTrack(track);
        ASSERT_TRUE(encoder.prepare(48000));
        const auto audio = testSignal(48000, 1920);
        Frames out;
        encoder.process(audio.data(), 1919, out, true);
        EXPECT_TRUE(out.empty());
        // The first call consumed 1919 frames, 3838 floats, so this single frame brings the block
        // to 1920.
        encoder.process(audio.data() + 2 * 1919, 1, out, true);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(trackOf(out[0]), track);
        EXPECT_EQ(read32(out[0], 1), 1u);
    }
}

TEST(BreloEncoderSequence, SkippedBlocksStillCount)
{
    BreloEncoder encoder;
    ASSERT_TRUE(encoder.prepare(48000));
    // 9610 frames make five whole blocks with 10 frames left pending; the last argument turns
    // sending off, but not counting.
    EXPECT_TRUE(feed(encoder, testSignal(48000, 1920 * 5 + 10), false).empty());
    EXPECT_EQ(encoder.flacSequence(), 5u);
    EXPECT_EQ(encoder.opusSequence(), 5u);
    // The 10 pending frames plus these 1910 fill block six, which shows that audio fed while
    // sending was off still belongs to the next block.
    const auto frames = feed(encoder, testSignal(48000, 1910), true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(read32(frames[0], 1), 6u);
}

// Skipped Opus blocks leave a hole in the audio; the next packet is coded from a reset state, so it
// is byte for byte what a fresh encoder makes of the same block.
TEST(BreloEncoderSequence, OpusRestartsFromResetStateAfterSkipping)
{
    const struct
    {
        size_t encodedFirst;
    } cases[] = {{0}, {3}};
    // With 0 the encoder skips from the very start; with 3 it has built up codec state that must
    // be gone after the gap.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.encodedFirst);
        const auto audio = testSignal(48000, 1920 * (c.encodedFirst + 11));
        BreloEncoder encoder;
        encoder.setTrack(Track::Opus);
        ASSERT_TRUE(encoder.prepare(48000));
        EXPECT_EQ(feed(encoder, slice(audio, 0, 1920 * c.encodedFirst), true).size(), c.encodedFirst);
        EXPECT_TRUE(feed(encoder, slice(audio, 1920 * c.encodedFirst, 1920 * 10), false).empty());
        // For the second case this block starts after 13 others, at sample frame 24960, and so
        // carries number 14.
        const auto block = slice(audio, 1920 * (c.encodedFirst + 10), 1920);
        const auto frames = feed(encoder, block, true);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(read32(frames[0], 1), c.encodedFirst + 11);

        BreloEncoder fresh;
        fresh.setTrack(Track::Opus);
        ASSERT_TRUE(fresh.prepare(48000));
        const auto expected = feed(fresh, block, true);
        ASSERT_EQ(expected.size(), 1u);
        // The first 10 bytes are the header, whose sequence number differs between the two
        // encoders (14 against 1 in the second case), so only the payload is compared.
        EXPECT_TRUE(
            std::equal(frames[0].begin() + 10, frames[0].end(), expected[0].begin() + 10, expected[0].end()));
    }
}

TEST(BreloEncoderSequence, SwitchingTracksKeepsEachCounter)
{
    BreloEncoder encoder;
    ASSERT_TRUE(encoder.prepare(48000));
    const auto tenSeconds = feed(encoder, testSignal(48000, 48000 * 10), true);
    ASSERT_EQ(tenSeconds.size(), 250u);
    EXPECT_EQ(trackOf(tenSeconds.back()), Track::Flac);
    EXPECT_EQ(read32(tenSeconds.back(), 1), 250u);

    encoder.setTrack(Track::Opus);
    auto frames = feed(encoder, testSignal(48000, 1920), true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(trackOf(frames[0]), Track::Opus);
    // Opus sent nothing during the first 250 blocks but counted them, so its first frame is 251.
    EXPECT_EQ(read32(frames[0], 1), 251u);

    encoder.setTrack(Track::Flac);
    frames = feed(encoder, testSignal(48000, 1920 * 2), true);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(trackOf(frames[0]), Track::Flac);
    // Block 251 went out on Opus and was counted on FLAC too, so FLAC resumes at 252, not 251.
    EXPECT_EQ(read32(frames[0], 1), 252u);
    EXPECT_EQ(read32(frames[1], 1), 253u);
    EXPECT_EQ(encoder.opusSequence(), 253u);
}

TEST(BreloEncoderSequence, SwitchMidBlockSkipsTheOldTracksPendingAudio)
{
    // Half a block pending when the track changes: the new track's own pending audio completes its
    // block; the old track's is counted but never sent.
    BreloEncoder encoder;
    ASSERT_TRUE(encoder.prepare(48000));
    const auto audio = testSignal(48000, 1920 * 2);
    EXPECT_TRUE(feed(encoder, slice(audio, 0, 960), true).empty());
    encoder.setTrack(Track::Opus);
    const auto frames = feed(encoder, slice(audio, 960, 960), true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(trackOf(frames[0]), Track::Opus);
    EXPECT_EQ(encoder.flacSequence(), 1u);
}

TEST(BreloEncoderSequence, NewPrepareRestartsBothCountersAndDropsPendingAudio)
{
    for (double again : {48000.0, 44100.0})
    {
        SCOPED_TRACE(again);
        BreloEncoder encoder;
        ASSERT_TRUE(encoder.prepare(48000));
        // Seven blocks go out and 1000 frames stay pending. The two Opus blocks fed next leave
        // 1000 pending again, so prepare has leftovers to drop on either track.
        ASSERT_EQ(feed(encoder, testSignal(48000, 1920 * 7 + 1000), true).size(), 7u);
        encoder.setTrack(Track::Opus);
        ASSERT_EQ(feed(encoder, testSignal(48000, 1920 * 2), true).size(), 2u);

        ASSERT_TRUE(encoder.prepare(again));
        EXPECT_EQ(encoder.flacSequence(), 0u);
        EXPECT_EQ(encoder.opusSequence(), 0u);
        // A block is 40 ms: 1920 frames at 48000 Hz, 1764 at 44100 Hz.
        const auto block = uint32_t(again) / 25;
        for (Track track : {Track::Opus, Track::Flac})
        {
            encoder.setTrack(track);
            // Preparing again inside the loop drops the block - 1 frames of the Opus pass;
            // otherwise the FLAC pass would complete a block and return a frame.
            ASSERT_TRUE(encoder.prepare(again));
            // The 1000 frames left over before are gone: one frame short of a block gives nothing.
            EXPECT_TRUE(feed(encoder, testSignal(again, block - 1), true).empty());
        }
        // FLAC was selected last and holds block - 1 frames, so one more frame completes block 1
        // at the new rate.
        const auto frames = feed(encoder, testSignal(again, 1), true);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(read32(frames[0], 1), 1u);
        EXPECT_EQ(read32(frames[0], 5), uint32_t(again));
    }
}
