/*
 * Pins the bytes and text that a receiver of the stream reads: the integer encoding, the ten-byte
 * frame header and the JSON hello. put32 and writeHeader fill a byte vector, and the header's
 * sequence and rate use the same byte order as put32. The hello comes from BreloEncoder, where
 * setTrack decides the track and prepare the rate; before a prepare, or after a refused one, the
 * rate is 0.
 */
#include "stream/StreamFrame.h"
#include "stream/BreloEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qvbrelo;
using Bytes = std::vector<uint8_t>;

TEST(StreamFrame, Put32AppendsLeastSignificantFirst)
{
    // 44100 is 0xAC44, so its bytes run 44 AC 00 00; 0x80000001 shows that the top bit lands in
    // the last byte.
    const struct
    {
        uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0x01020304u, {0x04, 0x03, 0x02, 0x01}}, {0u, {0, 0, 0, 0}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}}, {44100u, {0x44, 0xAC, 0x00, 0x00}},
        {48000u, {0x80, 0xBB, 0x00, 0x00}},      {0x80000001u, {0x01, 0x00, 0x00, 0x80}},
    };
    for (const auto& c : cases)
    {
        Bytes out{0xEE}; // appends, keeps what is there
        put32(out, c.value);
        Bytes expected{0xEE};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(out, expected) << c.value;
    }
}

TEST(StreamFrame, HeaderIsTenLittleEndianBytes)
{
    // Byte 0 is the track (3 for Flac, 2 for Opus), bytes 1 to 4 the sequence, 5 to 8 the rate,
    // and byte 9 the last argument, 2 here. Sequence 251 fits in one byte (0xFB), while 0xFFFFFFFF
    // fills all four.
    const struct
    {
        Track track;
        uint32_t sequence;
        uint32_t rate;
        Bytes bytes;
    } cases[] = {
        {Track::Flac, 1, 44100, {0x03, 0x01, 0x00, 0x00, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x02}},
        {Track::Flac, 0x01020304, 48000, {0x03, 0x04, 0x03, 0x02, 0x01, 0x80, 0xBB, 0x00, 0x00, 0x02}},
        {Track::Opus, 251, 48000, {0x02, 0xFB, 0x00, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x02}},
        {Track::Opus, 0xFFFFFFFF, 48000, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0xBB, 0x00, 0x00, 0x02}},
        {Track::Flac, 7, 8000, {0x03, 0x07, 0x00, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x02}},
    };
    for (const auto& c : cases)
    {
        Bytes out;
        writeHeader(out, c.track, c.sequence, c.rate, 2);
        EXPECT_EQ(out, c.bytes) << c.sequence;
    }
}

TEST(StreamFrame, HelloBeforeAnyPrepareAnnouncesRateZeroAndFlac)
{
    BreloEncoder encoder;
    EXPECT_EQ(encoder.helloJson("0.1.6"), R"({"hello":1,"sr":0,"ch":2,"track":"flac","plugin":"0.1.6"})");
}

TEST(StreamFrame, HelloCarriesStreamRateAndSelectedTrack)
{
    // The announced rate can differ from the one prepared: 96000 and 192000 become 48000, 88200
    // becomes 44100, while 32000 and 8000 stay. A fraction is dropped, so 44100.9 gives 44100.
    const struct
    {
        double rate;
        Track track;
        const char* hello;
    } cases[] = {
        {44100, Track::Flac, R"({"hello":1,"sr":44100,"ch":2,"track":"flac","plugin":"0.1.6"})"},
        {48000, Track::Flac, R"({"hello":1,"sr":48000,"ch":2,"track":"flac","plugin":"0.1.6"})"},
        {96000, Track::Opus, R"({"hello":1,"sr":48000,"ch":2,"track":"opus","plugin":"0.1.6"})"},
        {88200, Track::Opus, R"({"hello":1,"sr":44100,"ch":2,"track":"opus","plugin":"0.1.6"})"},
        {192000, Track::Flac, R"({"hello":1,"sr":48000,"ch":2,"track":"flac","plugin":"0.1.6"})"},
        {32000, Track::Opus, R"({"hello":1,"sr":32000,"ch":2,"track":"opus","plugin":"0.1.6"})"},
        {8000, Track::Flac, R"({"hello":1,"sr":8000,"ch":2,"track":"flac","plugin":"0.1.6"})"},
        {44100.9, Track::Flac, R"({"hello":1,"sr":44100,"ch":2,"track":"flac","plugin":"0.1.6"})"},
    };
    for (const auto& c : cases)
    {
        BreloEncoder encoder;
        encoder.setTrack(c.track);
        ASSERT_TRUE(encoder.prepare(c.rate)) << c.rate;
        EXPECT_EQ(encoder.helloJson("0.1.6"), c.hello) << c.rate;
    }
}

TEST(StreamFrame, HelloAfterRefusedPrepareAnnouncesRateZero)
{
    BreloEncoder encoder;
    // Gives the encoder a rate that the first refusal below has to clear.
    ASSERT_TRUE(encoder.prepare(48000));
    // A twenty-fifth of a second holds no whole frame at 24 or 24.99, and only 15 at 399. NaN
    // needs its own case because ordered comparisons with it are false.
    for (double rate : {0.0, -1.0, 24.0, 24.99, 399.0, 1e12, std::numeric_limits<double>::quiet_NaN()})
    {
        EXPECT_FALSE(encoder.prepare(rate)) << rate;
        // The hello still goes out after a failed re-prepare; it must not claim the old rate.
        EXPECT_EQ(encoder.helloJson("0.1.6"), R"({"hello":1,"sr":0,"ch":2,"track":"flac","plugin":"0.1.6"})")
            << rate;
    }
}

TEST(StreamFrame, HelloInsertsTheVersionVerbatim)
{
    BreloEncoder encoder;
    // The selected track shows in the hello even though prepare was never called.
    encoder.setTrack(Track::Opus);
    EXPECT_EQ(encoder.helloJson("1.2.3-dev"),
              R"({"hello":1,"sr":0,"ch":2,"track":"opus","plugin":"1.2.3-dev"})");
}
