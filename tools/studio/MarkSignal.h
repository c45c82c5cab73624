#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace studio
{
// A signal for timing the whole path: a quiet 440 Hz sine with, every two seconds, a sharp 1 ms
// plateau whose height names the mark (modulo 32). Each mark's number and the wall-clock time
// (Unix microseconds) its block was handed to the processor go to a log, one "N MICROS" line each.
class MarkSignal
{
public:
    static constexpr double everySeconds = 2.0;
    static constexpr int plateauSamples = 48;
    static constexpr double sineLevel = 0.1;
    static float level(int mark) { return 0.3f + 0.02f * static_cast<float>(mark % 32); }

    MarkSignal(double sampleRate, const std::string& logPath);
    bool ok() const { return static_cast<bool>(log); }
    // handedAtMicros: when this block goes to the processor, on the system clock.
    void render(float* left, float* right, int frames, std::int64_t handedAtMicros);

private:
    double rate;
    std::uint64_t position = 0;
    std::ofstream log;
};
} // namespace studio
