#pragma once

#include "tools/studio/StatusLine.h"

#include <string>

namespace studio
{
// The studio's standard output. On a terminal: lines scroll above one status line kept at the
// bottom; otherwise plain lines, a status line at most once a second. Main thread only.
class Terminal
{
public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void line(const std::string& text);
    // Called as often as the main loop likes; it decides when to redraw or print, and says
    // whether it did (the caller then starts a new meter window).
    bool status(const StatusSnapshot& snapshot, double nowMs);
    bool interactive() const { return tty; }

private:
    void write(const std::string& bytes);

    const bool tty;
    StatusScreen screen;
    StatusWording wording;
    bool begun = false;
    double lastStatusMs = -1.0e9;
};
} // namespace studio
