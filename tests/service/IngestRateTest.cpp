// The studio's rate bound judged directly, on a simulated clock.
#include "service/rooms/IngestRate.h"
#include "service/rooms/FrameCheck.h"

#include <gtest/gtest.h>

using namespace breloportal;

namespace
{
// Sends frames of size bytes at perSecond for seconds; the time of the first refusal, or -1.
std::int64_t firstRefusalMs(IngestRate& rate, double perSecond, std::size_t size, double seconds)
{
    const auto count = static_cast<int>(perSecond * seconds);
    for (int i = 0; i < count; ++i)
    {
        // Each time is worked out from the index, so cutting it to whole milliseconds never adds
        // up: at 75 frames a second the first four fall at 0, 13, 26 and 40 ms.
        const auto at = static_cast<std::int64_t>(i * 1000.0 / perSecond);
        if (!rate.admit(size, at))
            return at;
    }
    return -1;
}

TEST(IngestRate, WhatTheFormatsNeedPassesForeverAndAFloodIsStoppedWithinASecond)
{
    const ServiceLimits limits;
    struct Case
    {
        const char* what;
        double framesPerSecond;
        std::size_t bytes;
        bool refused;
    };
    for (const auto& c : {
             Case{"one track of the largest frames", 25, maxFrameBytes, false},
             Case{"two tracks of the largest frames", 50, maxFrameBytes, false},
             Case{"two tracks with jitter (half again)", 75, maxFrameBytes, false},
             Case{"small frames far too often", 400, 200, true},
             Case{"the largest frames three times too often", 150, maxFrameBytes, true},
             Case{"the flood the review sent (2110 frames/s of 64 KB)", 2110, maxFrameBytes, true},
             Case{"messages far larger than any frame", 50, 1024 * 1024, true},
         })
    {
        // A new bucket for each case, so what one case used up cannot cause a refusal in the next.
        IngestRate rate(limits);
        const auto refusedAt = firstRefusalMs(rate, c.framesPerSecond, c.bytes, 120);
        EXPECT_EQ(refusedAt >= 0, c.refused) << c.what << " refused at " << refusedAt << " ms";
        // Only the 2110 frames a second are held to the one-second bound; the other refused cases
        // may be stopped anywhere in the 120 simulated seconds.
        if (c.refused && c.framesPerSecond > 1000)
        {
            EXPECT_LT(refusedAt, 1000) << c.what;
        }
    }
}

TEST(IngestRate, ABurstIsForgivenOnceTheBucketRefills)
{
    ServiceLimits limits;
    // Ten frames a second with a burst of 20; the byte allowance is so large that only the frame
    // bucket can refuse here.
    limits.ingestFrames = {10, 20};
    limits.ingestBytes = {1e9, 1e9};
    IngestRate rate(limits);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(rate.admit(100, 0)) << i;
    EXPECT_FALSE(rate.admit(100, 0));
    // 100 ms later one token has come back, and only one.
    EXPECT_TRUE(rate.admit(100, 100));
    EXPECT_FALSE(rate.admit(100, 100));
    // After two seconds the whole burst is there again.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(rate.admit(100, 2200)) << i;
    // The 2100 ms since the last call would earn 21 tokens, but the bucket holds 20, so the 21st
    // frame is refused.
    EXPECT_FALSE(rate.admit(100, 2200));
}

TEST(IngestRate, BytesAreBoundedApartFromFrames)
{
    ServiceLimits limits;
    limits.ingestFrames = {1e6, 1e6};
    // 1000 bytes a second, burst 3000: 2000 and 1000 empty the bucket, one more byte is refused,
    // and 500 ms later exactly 500 fit.
    limits.ingestBytes = {1000, 3000};
    IngestRate rate(limits);
    EXPECT_TRUE(rate.admit(2000, 0));
    EXPECT_TRUE(rate.admit(1000, 0));
    EXPECT_FALSE(rate.admit(1, 0));
    EXPECT_TRUE(rate.admit(500, 500));
}
} // namespace
