#pragma once

#include <optional>
#include <string>
#include <vector>

namespace studio
{
// Command line of the headless studio.
struct StudioOptions
{
    std::string base;  // portal base URL; empty keeps the environment's / the built-in default
    std::string input; // WAV file; empty plays the built-in test signal
    std::string marks; // log file: play timing marks instead and log when each went in
    double rate = 48000.0;
    int block = 512;
    std::string email;
    std::string code;
    std::string name = "Studio broadcast";
    bool opus = false;
    double seconds = 0.0; // 0 runs until Ctrl-C
};

struct ParseResult
{
    std::optional<StudioOptions> options;
    std::string error; // set when options is empty; "help" when help was asked for
};

ParseResult parseStudioOptions(const std::vector<std::string>& args);

const char* studioUsage();
} // namespace studio
