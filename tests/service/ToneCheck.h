#pragma once
// A studio's lossless frames of a steady tone, and what a listener hears in Opus stream frames: for
// the tests of the Opus the portal makes from lossless.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tonecheck
{
constexpr double toneHz = 1000.0;
constexpr float toneAmplitude = 0.5f;

std::uint32_t seqOf(const std::string& frame);

// The FLAC stream frames a studio sends for `seconds` of the tone at the host rate.
std::vector<std::string> flacTone(double rate, double seconds);

struct Heard
{
    std::size_t frames = 0;
    std::size_t badFrames = 0; // not an Opus stream frame, or a packet libopus refuses
    double level = 0;          // RMS of the left channel after the first frames
    double toneShare = 0;      // of that power, the part at the tone's frequency
};

// Decodes Opus stream frames with libopus as a listener would and measures the tone in them.
Heard listen(const std::vector<std::string>& frames);

// The tone at its level and little else, in frames that all decoded (gtest expectations).
void expectTone(const Heard& heard);
} // namespace tonecheck
