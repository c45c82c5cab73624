#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// One HTTP request to the portal over libcurl, blocking. Plain C++ so its rules can be tested
// without the plug-in.
namespace portalhttp
{
struct Request
{
    std::string url;
    bool post = false;
    std::string body;                 // sent when post
    std::vector<std::string> headers; // "Name: value"
    int connectTimeoutMs = 8000;
    std::size_t maxBodyBytes = 65536; // an answer longer than this is no answer
    std::string extraCaFile;          // PEM certificates trusted besides the system's; may be empty
    std::function<bool()> cancelled;  // polled while the request runs; may be empty
};

struct Answer
{
    int status = 0;    // 0 when no usable answer arrived
    std::string body;  // complete when status is not 0 and the transfer ended cleanly
    bool whole = true; // false when the body was cut short after the head arrived
    std::string cause; // why there is no answer, in words for a person; empty when status is not 0
};

Answer perform(const Request& request);
} // namespace portalhttp
