#pragma once

#include <string>

namespace studio
{
// What the studio's status shows, taken from the processor once per redraw.
struct StatusSnapshot
{
    std::string phase; // "signedIn", ...
    std::string link;  // "Connected", "Reconnecting", "Disconnected"
    int listeners = 0;
    bool opus = false;
    double onAirSeconds = 0.0;
    float peak = 0.0f; // the louder channel's peak since the last redraw, linear, 1.0 = full scale
    std::string notice;
};

// "0:04:05" (hours unbounded).
std::string formatOnAir(double seconds);

// A text level meter `cells` wide over -60..0 dBFS: "[#####.......]", "!" in the last cell at clipping.
std::string levelMeter(float peak, int cells);

// The plain line written when the output is not a terminal (tests and logs read it):
// "status: signedIn, Connected, 2 listening, opus[, notice]".
std::string plainStatus(const StatusSnapshot& s);

// The terminal's status line: every field, cut to `columns` characters (UTF-8 aware).
std::string terminalStatus(const StatusSnapshot& s, int columns);

// Escape sequences that keep one status line at the bottom of a terminal of `rows` rows while
// everything else scrolls above it (a scroll region over the rows above the last).
class StatusScreen
{
public:
    // Reserves the last row; the cursor is left at the bottom of the scrolling part.
    std::string begin(int rows);
    // Redraws the status row, leaving the cursor (and any half-typed chat line) where it was;
    // re-reserves the row when the terminal's height changed.
    std::string draw(const std::string& line, int rows);
    // Gives the whole screen back and leaves the cursor below the last output.
    std::string end();

private:
    int reservedRows = 0; // the height the scroll region was set for; 0 before begin
};
} // namespace studio
