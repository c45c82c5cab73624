#pragma once

#include <string>

namespace studio
{
// What the studio's status shows, taken from the processor once per redraw.
struct StatusSnapshot
{
    std::string phase; // "loading", "signedOut", "codeSent", "signedIn"
    std::string link;  // "Connected", "Reconnecting", "Disconnected"
    int listeners = 0;
    bool opus = false;
    double onAirSeconds = 0.0;
    float peak = 0.0f; // the louder channel's peak since the last redraw, linear, 1.0 = full scale
    std::string notice;
    bool busy = false;
    bool streaming = false;
    bool named = true;
    bool copiedRecently = false; // the listening link went to the clipboard less than 3 s ago
};

// The plug-in page's words for a snapshot: its lamp and its status line, so that the studio says
// what a user sees in the plug-in's window.
struct StatusWords
{
    std::string lamp; // "ON AIR", "CONNECTING", "OFF AIR"
    std::string text; // "No one listening yet", "2 listening", "Reconnecting…", ...
};

// Remembers whether the broadcast has been on air since it started (then a dropped link reads
// "Reconnecting…" rather than "Connecting…"). Main thread only.
class StatusWording
{
public:
    StatusWords words(const StatusSnapshot& s);

private:
    bool wasConnected = false;
};

// "0:04:05" (hours unbounded).
std::string formatOnAir(double seconds);

// A text level meter `cells` wide over -60..0 dBFS: "[#####.......]", "!" in the last cell at clipping.
std::string levelMeter(float peak, int cells);

// The plain line written when the output is not a terminal (tests and logs read it):
// "status: ON AIR, 2 listening, opus".
std::string plainStatus(const StatusWords& w, const StatusSnapshot& s);

// The terminal's status line: every field, cut to `columns` characters (UTF-8 aware).
std::string terminalStatus(const StatusWords& w, const StatusSnapshot& s, int columns);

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
