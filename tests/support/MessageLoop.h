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

// Runs a program to its end while the loop keeps going (this process may have to answer it, as
// the owner of the clipboard does). Its output, or a note in angle brackets when it failed.
inline juce::String runProgram(const juce::StringArray& command, int timeoutMs = 20000)
{
    juce::ChildProcess process;
    if (!process.start(command))
        return "<could not start " + command[0] + ">";
    if (!pumpUntil([&] { return !process.isRunning(); }, timeoutMs))
    {
        process.kill();
        return "<" + command[0] + " did not finish>";
    }
    return process.readAllProcessOutput();
}
} // namespace messageloop
