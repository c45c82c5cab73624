#include "plugin/logic/MeterDetector.h"

#include <algorithm>
#include <cmath>

namespace qvbrelo
{
DetectorConstants detectorConstants(double sampleRate)
{
    const double r = sampleRate > 0.0 ? sampleRate : 48000.0;
    DetectorConstants c;
    c.attack = static_cast<float>(1.0 - std::exp(-1000.0 / (0.3 * r)));
    c.release = static_cast<float>(std::exp(-1000.0 / (20.0 * r)));

    // Run the detector over half a second of a 1 kHz sine; only the settled second half counts.
    const long n = std::lrint(0.5 * r);
    const double step = 2.0 * 3.14159265358979323846 * 1000.0 / r;
    float e = 0.0f;
    float p = 0.0f;
    for (long i = 0; i < n; ++i)
    {
        const float x = static_cast<float>(std::fabs(std::sin(static_cast<double>(i) * step + 0.3)));
        e = e < x ? e + (x - e) * c.attack : e * c.release;
        if (i > n / 2)
            p = std::max(p, e);
    }
    c.gain = p > 0.0f ? 1.0f / p : 1.0f;
    return c;
}

int meterWindowLength(double sampleRate)
{
    // nearbyint rounds halves to even under the default rounding mode, like the framework's roundToInt.
    return std::max(1, static_cast<int>(std::nearbyint(sampleRate / 200.0)));
}
} // namespace qvbrelo
