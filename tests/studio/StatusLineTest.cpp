/*
 * Checks the studio's status display from the snapshot of its state to the bytes sent to the
 * terminal. StatusWording turns a StatusSnapshot into a lamp and a text, plainStatus and
 * terminalStatus build a line from those words and the snapshot, and StatusScreen wraps a line in
 * the escape sequences that pin it to the bottom row. StatusWording and StatusScreen remember
 * earlier calls, so the tests about order reuse one object, while the table of wordings takes a
 * new one for each case.
 */
#include "tools/studio/StatusLine.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using studio::StatusScreen;
using studio::StatusSnapshot;

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx, so the three
// bytes of "—" count as one.
int codePoints(const std::string& text)
{
    int n = 0;
    for (const unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Detects a character cut in two at the end of the text. "♪" is E2 99 AA: whole, its lead byte
// wants two continuation bytes and finds two; cut after 99 it finds one and the result is false.
bool validUtf8Ending(const std::string& text)
{
    // The last lead byte announces as many continuation bytes as follow it.
    std::size_t i = text.size();
    int continuation = 0;
    while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80)
        --i, ++continuation;
    // No lead byte was found: the text is either empty, which is fine, or nothing but continuation
    // bytes.
    if (i == 0)
        return continuation == 0;
    const auto lead = static_cast<unsigned char>(text[i - 1]);
    const int wanted = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    return wanted == continuation;
}

TEST(StatusLine, TimeOnAir)
{
    // Fractions are dropped, not rounded (59.9 stays at 59), negative times show as zero, and
    // hours may grow past two digits: 360000 s is 100 hours.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0:00:00"}, {59.9, "0:00:59"}, {3661.0, "1:01:01"}, {-5.0, "0:00:00"}, {360000.0, "100:00:00"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(studio::formatOnAir(seconds), text) << seconds;
}

TEST(StatusLine, LevelMeterSpansSixtyDecibels)
{
    // Twelve cells over 60 dB give 5 dB each. A peak of 0.5 lies about 54 dB above the bottom,
    // 10.8 cells, and shows as 11.
    const std::pair<float, const char*> cases[] = {
        {0.0f, "[............]"},      // silence
        {0.0001f, "[............]"},   // -80 dBFS, below the scale
        {0.001f, "[............]"},    // -60 dBFS, the bottom
        {0.031623f, "[######......]"}, // -30 dBFS, half way
        {0.5f, "[###########.]"},      // -6 dBFS
        {0.99f, "[############]"},     // full, not clipping
        {1.0f, "[###########!]"},      // clipping marks the last cell
        {4.0f, "[###########!]"},
    };
    for (const auto& [peak, bar] : cases)
        EXPECT_EQ(studio::levelMeter(peak, 12), bar) << peak;
}

StatusSnapshot onAir(int listeners)
{
    StatusSnapshot s;
    s.phase = "signedIn";
    s.link = "Connected";
    s.streaming = true;
    s.listeners = listeners;
    return s;
}

TEST(StatusWords, SpeakAsThePageDoes)
{
    struct Case
    {
        const char* what;
        StatusSnapshot snapshot;
        const char* lamp;
        const char* text;
    };
    // Takes the snapshot by value, so each case changes its own copy and differs from the baseline
    // only in the fields it names.
    auto with = [](StatusSnapshot s, auto change)
    {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"no one yet", onAir(0), "ON AIR", "No one listening yet"},
        {"an unknown count", onAir(-1), "ON AIR", "No one listening yet"},
        {"one", onAir(1), "ON AIR", "1 listening"},
        {"many", onAir(12), "ON AIR", "12 listening"},
        {"link copied", with(onAir(3), [](auto& s) { s.copiedRecently = true; }), "ON AIR",
         "Brelo link copied to clipboard!"},
        {"a notice wins", with(onAir(3), [](auto& s) { s.notice = "No connection. Try again."; }), "ON AIR",
         "No connection. Try again."},
        {"busy", with(onAir(3), [](auto& s) { s.busy = true; }), "ON AIR", "Contacting the portal"},
        {"first connection", with(onAir(0), [](auto& s) { s.link = "Reconnecting"; }), "CONNECTING",
         "Connecting…"},
        {"loading", with(StatusSnapshot{}, [](auto& s) { s.phase = "loading"; }), "OFF AIR", "Starting"},
        {"signed out", with(StatusSnapshot{}, [](auto& s) { s.phase = "signedOut"; }), "OFF AIR",
         "Sign in with your studio email."},
        {"code sent", with(StatusSnapshot{}, [](auto& s) { s.phase = "codeSent"; }), "OFF AIR",
         "Enter the 8 digit code from the email."},
        {"stopped", with(onAir(2), [](auto& s) { s.streaming = false; }), "OFF AIR", "Press to go LIVE!"},
        {"stopped, unnamed", with(onAir(2), [](auto& s) { s.streaming = false, s.named = false; }), "OFF AIR",
         "Name the broadcast first"},
    };
    for (const auto& c : cases)
    {
        // A new StatusWording for each case keeps an earlier on-air row from turning "Connecting…"
        // into "Reconnecting…".
        const auto w = studio::StatusWording().words(c.snapshot);
        EXPECT_EQ(w.lamp, c.lamp) << c.what;
        EXPECT_EQ(w.text, c.text) << c.what;
    }
}

TEST(StatusWords, ADroppedLinkReconnectsOnlyAfterBeingOnAir)
{
    studio::StatusWording wording;
    auto dropped = onAir(0);
    dropped.link = "Reconnecting";
    EXPECT_EQ(wording.words(dropped).text, "Connecting…");
    EXPECT_EQ(wording.words(onAir(0)).text, "No one listening yet");
    EXPECT_EQ(wording.words(dropped).text, "Reconnecting…");
    auto stopped = dropped;
    stopped.streaming = false;
    // Called for its effect alone: seeing a stopped snapshot makes the wording forget that the
    // broadcast was on air.
    wording.words(stopped);
    EXPECT_EQ(wording.words(dropped).text, "Connecting…") << "a new broadcast starts connecting again";
}

TEST(StatusLine, PlainLineSaysTheSameAsTheTerminal)
{
    auto s = onAir(1);
    s.opus = true;
    studio::StatusWording wording;
    const auto w = wording.words(s);
    EXPECT_EQ(studio::plainStatus(w, s), "status: ON AIR, 1 listening, opus");
    // Only a part is searched for, because the terminal line also carries the time and the meter.
    EXPECT_NE(studio::terminalStatus(w, s, 200).find("ON AIR | 1 listening | opus"), std::string::npos);
    s.opus = false;
    s.notice = "No connection. Try again.";
    // The words are made anew because w still holds the listener text from before the notice was
    // set.
    EXPECT_EQ(studio::plainStatus(wording.words(s), s),
              "status: ON AIR, No connection. Try again., lossless");
}

TEST(StatusLine, TerminalLineHoldsEveryFieldAndFitsTheWidth)
{
    auto s = onAir(1);
    s.onAirSeconds = 65.0;
    s.peak = 1.0f;
    // The multi-byte characters are there so that a cut by bytes instead of characters would show
    // up in the width loop below.
    s.notice = "Zurück in 5 s — ♪";
    const auto w = studio::StatusWording().words(s);
    const auto wide = studio::terminalStatus(w, s, 200);
    for (const char* part : {"0:01:05", "[###########!]", "ON AIR", "lossless", "Zurück in 5 s — ♪"})
        EXPECT_NE(wide.find(part), std::string::npos) << part << " in " << wide;

    // Cut at every width, the line never fills the last column and never splits a character.
    const int full = codePoints(wide);
    // Widths 0 and 1 leave no room and must give an empty line; full + 1 is the first width that
    // shows all of it, and full + 2 must add nothing.
    for (int columns = 0; columns <= full + 2; ++columns)
    {
        const auto line = studio::terminalStatus(w, s, columns);
        EXPECT_EQ(codePoints(line), std::min(std::max(columns - 1, 0), full)) << columns;
        EXPECT_TRUE(validUtf8Ending(line)) << columns;
    }
}

TEST(StatusScreen, KeepsTheLastRowAndTheCursor)
{
    // In the expected strings an octal escape ends after three digits, so "\0337" is ESC followed
    // by 7 (save cursor) and "\0338" is ESC followed by 8 (restore). The screen remembers the
    // height it last saw, which is how end() knows row 40 without being told.
    StatusScreen screen;
    // Reserve: make room, scroll only rows 1..29, park the cursor at the bottom of that region.
    EXPECT_EQ(screen.begin(30), "\n\033[1;29r\033[29;1H");
    // Redraw: save the cursor, write row 30, restore; the region is left alone.
    EXPECT_EQ(screen.draw("hello", 30), "\0337\033[30;1H\033[2Khello\0338");
    // Taller window: the region follows before the status row is drawn at the new bottom.
    EXPECT_EQ(screen.draw("hi", 40), "\0337\033[1;39r\033[40;1H\033[2Khi\0338");
    // End: clear the status row, give the whole screen back, cursor on the freed row.
    EXPECT_EQ(screen.end(), "\0337\033[40;1H\033[2K\0338\033[r\033[40;1H");
    EXPECT_EQ(screen.end(), "") << "ending twice writes nothing";
    EXPECT_EQ(StatusScreen().end(), "") << "a screen never begun has nothing to give back";
}
} // namespace
