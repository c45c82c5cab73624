// The latency benchmark's timing marks: where they fall, how high they are, and what the log says.
#include "tools/studio/MarkSignal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

using studio::MarkSignal;

TEST(MarkSignal, PlateausEveryTwoSecondsNamedByHeightAndLoggedWithTheBlocksTime)
{
    const auto log =
        std::filesystem::temp_directory_path() / ("marks-" + std::to_string(::getpid()) + ".log");
    std::vector<float> left, right;
    {
        MarkSignal signal(48000.0, log.string());
        ASSERT_TRUE(signal.ok());
        std::vector<float> l(512), r(512);
        // 5.0 s in blocks of 512, each block stamped with its index.
        for (int b = 0; b * 512 < 5 * 48000; ++b)
        {
            signal.render(l.data(), r.data(), 512, 1000 + b);
            left.insert(left.end(), l.begin(), l.end());
            right.insert(right.end(), r.begin(), r.end());
        }
    }
    EXPECT_EQ(left, right);
    for (const int mark : {1, 2})
    {
        const auto at = static_cast<std::size_t>(mark * 96000);
        EXPECT_LE(std::abs(left[at - 1]), 0.1f + 1e-6f);
        for (int i = 0; i < MarkSignal::plateauSamples; ++i)
            EXPECT_EQ(left[at + static_cast<std::size_t>(i)], MarkSignal::level(mark))
                << "mark " << mark << " +" << i;
        EXPECT_LE(std::abs(left[at + MarkSignal::plateauSamples]), 0.1f + 1e-6f);
    }
    // Nothing else rises above the quiet sine.
    int loud = 0;
    for (const float v : left)
        loud += std::abs(v) > 0.15f;
    EXPECT_EQ(loud, 2 * MarkSignal::plateauSamples);
    // Heights stay apart by more than a resampler could blur, and wrap after 32.
    EXPECT_NEAR(MarkSignal::level(1) - MarkSignal::level(0), 0.02f, 1e-6f);
    EXPECT_EQ(MarkSignal::level(33), MarkSignal::level(1));

    std::ifstream in(log);
    int n = 0;
    long long when = 0;
    ASSERT_TRUE(in >> n >> when);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(when, 1000 + 96000 / 512);
    ASSERT_TRUE(in >> n >> when);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(when, 1000 + 2 * 96000 / 512);
    EXPECT_FALSE(in >> n);
    std::filesystem::remove(log);
}
