// Meter window length and clip-detector constants, derived from the host rate.
#include "plugin/logic/MeterDetector.h"

#include <gtest/gtest.h>

TEST(MeterDetector, ConstantsAtCommonRates)
{
    struct Case
    {
        double rate;
        float attack, release, gain;
    };
    // Rates of 0 and below get the same constants as 48000 Hz, so a host without a valid rate
    // still has a working detector.
    for (const auto& c :
         {Case{48000, 0.06709f, 0.998959f, 1.0620f}, Case{44100, 0.07280f, 0.998867f, 1.0626f},
          Case{0, 0.06709f, 0.998959f, 1.0620f}, Case{-5, 0.06709f, 0.998959f, 1.0620f}})
    {
        const auto k = qvbrelo::detectorConstants(c.rate);
        EXPECT_NEAR(k.attack, c.attack, 5e-5) << c.rate;
        EXPECT_NEAR(k.release, c.release, 5e-7) << c.rate;
        EXPECT_NEAR(k.gain, c.gain, 5e-4) << c.rate;
    }
}

TEST(MeterDetector, WindowIsAFifthOfAMillisecondRoundedHalfToEven)
{
    struct Case
    {
        double rate;
        int window;
    };
    // The window is rate / 200 samples. Ties go to the even number: 300 gives 1.5 and then 2, 500
    // gives 2.5 and then 2, 700 gives 3.5 and then 4. At 100 Hz the 0.5 would round to 0, so the
    // length is held at 1 or more.
    for (const auto& c :
         {Case{48000, 240}, Case{44100, 220}, Case{96000, 480}, Case{192000, 960}, Case{22050, 110},
          Case{300, 2}, Case{500, 2}, Case{700, 4}, Case{100, 1}, Case{1, 1}})
        EXPECT_EQ(qvbrelo::meterWindowLength(c.rate), c.window) << c.rate;
}
