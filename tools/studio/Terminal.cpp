/*
 * Writes the studio's messages and its status display to standard output. The kind of output is
 * settled once at construction, and status() then either draws through the screen object or prints
 * plain lines.
 */
#include "tools/studio/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace studio
{
namespace
{
struct Size
{
    int rows = 24;
    int columns = 80;
};

// Asked on every redraw, so that a resized window is followed without a SIGWINCH handler.
Size terminalSize()
{
    winsize ws{};
    // A failed query or a size too small to use, such as zero rows, falls back to 24 by 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 1 && ws.ws_col > 0)
        return {ws.ws_row, ws.ws_col};
    return {};
}
} // namespace

namespace
{
bool capableTerminal()
{
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && term != nullptr && std::string(term) != "dumb";
}
} // namespace

Terminal::Terminal() : tty(capableTerminal()) {}

Terminal::~Terminal()
{
    if (begun)
        write(screen.end());
}

void Terminal::write(const std::string& bytes)
{
    std::cout << bytes << std::flush;
}

void Terminal::line(const std::string& text)
{
    write(text + "\n");
}

bool Terminal::status(const StatusSnapshot& snapshot, double nowMs)
{
    // Runs before the throttle, so wording gets each snapshot, including those not shown.
    const auto words = wording.words(snapshot);
    const double interval = tty ? 250.0 : 1000.0;
    // After a redraw at 1000 ms, a call at 1249 is refused and one at 1250 draws.
    if (nowMs - lastStatusMs < interval)
        return false;
    lastStatusMs = nowMs;
    if (!tty)
    {
        line(plainStatus(words, snapshot));
        return true;
    }
    const auto size = terminalSize();
    if (!begun)
    {
        write(screen.begin(size.rows));
        begun = true;
    }
    write(screen.draw(terminalStatus(words, snapshot, size.columns), size.rows));
    return true;
}
} // namespace studio
