#include "stream/Dither.h"
#include "tests/support/Reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using qvbrelo::Dither;

namespace
{
// Every value the sample converts to over many draws of the dither.
std::set<int> outcomes(float sample, int draws = 20000)
{
    Dither dither;
    std::set<int> seen;
    for (int i = 0; i < draws; ++i)
        seen.insert(dither.next(sample));
    return seen;
}
} // namespace

TEST(Dither, EndpointsAndOutOfRangeValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float sample;
        std::set<int> expected;
    } cases[] = {
        {1.0f, {32767}},
        {-1.0f, {-32768, -32767}},
        {0.0f, {-1, 0, 1}},
        {2.0f, {32767}},
        {1000.0f, {32767}},
        {inf, {32767}},
        {-2.0f, {-32768}},
        {-inf, {-32768}},
        {std::numeric_limits<float>::quiet_NaN(), {0}},
        {0.5f, {16383, 16384, 16385}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcomes(c.sample), c.expected) << c.sample;
}

TEST(Dither, MatchesTheReferenceRuleFromTheSeedOn)
{
    Dither dither;
    streamtest::ReferenceDither reference;
    EXPECT_EQ(dither.state(), 373221u);
    // A sweep across the whole range and a little beyond, with NaNs in between: the state advances
    // for every sample, NaN included.
    for (int i = -70000; i <= 70000; ++i)
    {
        const float s = (i % 997 == 0) ? std::numeric_limits<float>::quiet_NaN() : float(i) / 65536.0f;
        ASSERT_EQ(dither.next(s), reference(s)) << "sample " << s << " at step " << i;
    }
    EXPECT_EQ(dither.state(), reference.x);
}

TEST(Dither, NoiseIsTriangularAroundZero)
{
    // Zero input shows the noise itself: symmetric, mean zero, and rounding 0.0 to 0 half of the time.
    Dither dither;
    int counts[3] = {};
    const int draws = 200000;
    for (int i = 0; i < draws; ++i)
        ++counts[dither.next(0.0f) + 1];
    EXPECT_NEAR(counts[1] / double(draws), 0.75, 0.01);
    EXPECT_NEAR(counts[0] / double(draws), 0.125, 0.01);
    EXPECT_NEAR(counts[2] / double(draws), 0.125, 0.01);
}
