/*
 * A background thread splits standard input into lines and queues them under a mutex; next() pops
 * the oldest or returns nothing, so a caller's loop can go on without waiting for typing. End of
 * input or a read error ends the thread, while lines already queued can still be taken.
 */
#include "tools/studio/LineReader.h"

#include <poll.h>
#include <unistd.h>

namespace studio
{
LineReader::LineReader() : thread([this] { run(); }) {}

LineReader::~LineReader()
{
    running = false;
    thread.join();
}

std::optional<std::string> LineReader::next()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (lines.empty())
        return std::nullopt;
    auto line = std::move(lines.front());
    lines.pop_front();
    return line;
}

void LineReader::run()
{
    std::string partial;
    char buffer[4096];
    while (running && !eof)
    {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        // The 100 ms timeout bounds how long the destructor's join waits once running is false.
        if (poll(&fd, 1, 100) <= 0)
            continue;
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
        {
            eof = true;
            break;
        }
        partial.append(buffer, static_cast<size_t>(n));
        // One read can hold several lines or half of one; the unfinished rest stays in partial for
        // the next read.
        for (size_t end; (end = partial.find('\n')) != std::string::npos;)
        {
            std::string line = partial.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            partial.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::move(line));
        }
    }
}
} // namespace studio
