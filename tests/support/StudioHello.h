#pragma once
// The hello a studio sends first on its ingest socket, as the plug-in writes it (key order included).
#include <string>

namespace testsupport
{
inline std::string studioHello(const std::string& track = "flac", int rate = 48000,
                               const std::string& plugin = "0.1.6")
{
    return R"({"hello":1,"sr":)" + std::to_string(rate) + R"(,"ch":2,"track":")" + track + R"(","plugin":")" +
           plugin + R"("})";
}
} // namespace testsupport
