#pragma once

#include <juce_events/juce_events.h>

#include <functional>

// Tests run on the message thread: these keep its loop going while they wait.
namespace messageloop
{
// Runs the message loop until the condition holds (true) or the time is up (false).
inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

inline void pumpFor(int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    pumpUntil([&] { return juce::Time::getMillisecondCounter() > end; }, ms + 1000);
}
} // namespace messageloop
