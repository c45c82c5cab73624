#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <thread>

// A real HTTP server on a loopback port chosen at run time that answers every request with 200 and
// one JSON object carrying a device key and the account's address: enough for the sign-in flow.
// It remembers the request lines and bodies it saw.
class FakePortal
{
public:
    explicit FakePortal(juce::String accountEmail);
    ~FakePortal();

    juce::String baseUrl() const { return "http://127.0.0.1:" + juce::String(port); }
    juce::StringArray requests() const;

private:
    void serve();
    void answer(juce::StreamingSocket& client);

    const juce::String email;
    juce::StreamingSocket listener;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    juce::StringArray seen;
    std::thread worker;
};
