#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace studio
{
// Reads lines from standard input on its own thread (polling, so it can be stopped and joined).
class LineReader
{
public:
    LineReader();
    ~LineReader();
    std::optional<std::string> next();
    bool closed() const { return eof; }

private:
    void run();

    std::mutex mutex;
    std::deque<std::string> lines;
    std::atomic<bool> running{true};
    std::atomic<bool> eof{false};
    std::thread thread;
};
} // namespace studio
