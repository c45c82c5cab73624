/*
 * Turns one snapshot of the broadcast into text for a log or a terminal. StatusWording picks the
 * lamp and the wording first; its result and the same snapshot then become either a plain line or
 * a line with clock and level meter. StatusScreen prints nothing itself: it returns escape
 * sequences for the caller to write, in the order begin, draw, end. Between calls only the
 * connected flag and the reserved height are kept.
 */
#include "tools/studio/StatusLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace studio
{
std::string formatOnAir(double seconds)
{
    // Fractions are dropped and negative times count as zero: 3725.9 becomes 3725 and prints as
    // 1:02:05.
    const auto total = static_cast<long long>(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

std::string levelMeter(float peak, int cells)
{
    // At least one cell, so that bar.back() below has a character to replace.
    cells = std::max(cells, 1);
    // Silence has no logarithm; -120 lies below the meter's floor and lights nothing.
    const double db = peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -120.0;
    const double fraction = std::clamp((db + 60.0) / 60.0, 0.0, 1.0);
    // With 12 cells a peak of 0.5 is about -6 dB, a fraction of 0.9, and lights 11.
    const int lit = static_cast<int>(std::lround(fraction * cells));
    std::string bar(static_cast<std::size_t>(lit), '#');
    bar.append(static_cast<std::size_t>(cells - lit), '.');
    if (peak >= 1.0f)
        bar.back() = '!';
    return "[" + bar + "]";
}

StatusWords StatusWording::words(const StatusSnapshot& s)
{
    const bool signedIn = s.phase == "signedIn";
    const bool streaming = s.streaming && signedIn;
    const bool onAir = streaming && s.link == "Connected";
    // The flag changes only here, so a broadcast that ends and restarts between two calls still
    // counts as the same one.
    if (!streaming)
        wasConnected = false;
    if (onAir)
        wasConnected = true;

    StatusWords w;
    w.lamp = onAir ? "ON AIR" : streaming ? "CONNECTING" : "OFF AIR";
    // The first match wins: a notice hides everything else, and the copied message hides the
    // listener count.
    if (!s.notice.empty())
        w.text = s.notice;
    else if (s.busy)
        w.text = "Contacting the portal";
    else if (s.phase == "loading")
        w.text = "Starting";
    else if (s.phase == "signedOut")
        w.text = "Sign in with your studio email.";
    else if (s.phase == "codeSent")
        w.text = "Enter the 8 digit code from the email.";
    else if (s.copiedRecently)
        w.text = "Brelo link copied to clipboard!";
    else if (onAir)
        w.text = s.listeners <= 0 ? "No one listening yet" : std::to_string(s.listeners) + " listening";
    else if (streaming)
        w.text = wasConnected ? "Reconnecting…" : "Connecting…";
    else
        w.text = s.named ? "Press to go LIVE!" : "Name the broadcast first";
    return w;
}

std::string plainStatus(const StatusWords& w, const StatusSnapshot& s)
{
    return "status: " + w.lamp + ", " + w.text + ", " + (s.opus ? "opus" : "lossless");
}

namespace
{
// The first `columns` characters of UTF-8 text (continuation bytes do not count).
std::string cut(const std::string& text, int columns)
{
    int seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // The test comes before the increment, so the cut falls just before character number
        // columns + 1 and never inside a multi-byte one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == columns)
            return text.substr(0, i);
    }
    return text;
}
} // namespace

std::string terminalStatus(const StatusWords& w, const StatusSnapshot& s, int columns)
{
    const auto line = formatOnAir(s.onAirSeconds) + " " + levelMeter(s.peak, 12) + " " + w.lamp + " | " +
                      w.text + " | " + (s.opus ? "opus" : "lossless");
    // One column stays free: writing the last one makes some terminals wrap.
    return cut(line, std::max(columns - 1, 0));
}

std::string StatusScreen::begin(int rows)
{
    // Two rows at least, leaving one to scroll.
    reservedRows = std::max(rows, 2);
    // A new line first, so that the row given to the status is empty and nothing is overwritten.
    return "\n\033[1;" + std::to_string(reservedRows - 1) + "r\033[" + std::to_string(reservedRows - 1) +
           ";1H";
}

std::string StatusScreen::draw(const std::string& line, int rows)
{
    std::string out = "\0337"; // save the cursor
    rows = std::max(rows, 2);
    if (rows != reservedRows)
    {
        reservedRows = rows;
        out += "\033[1;" + std::to_string(rows - 1) + "r"; // setting the region homes the cursor...
    }
    out += "\033[" + std::to_string(rows) + ";1H\033[2K" + line + "\0338"; // ...which restoring undoes
    return out;
}

std::string StatusScreen::end()
{
    // Without a reserved row, or on a second call, there is nothing to undo.
    if (reservedRows == 0)
        return {};
    const auto last = std::to_string(reservedRows);
    reservedRows = 0;
    // Resetting the region homes the cursor, hence the final move to the old last row.
    return "\0337\033[" + last + ";1H\033[2K\0338\033[r\033[" + last + ";1H";
}
} // namespace studio
