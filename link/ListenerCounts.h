#pragma once

#include <string>

namespace qvbrelo
{

// Counts from one listener message; -1 means the server did not report that track.
struct ListenerCounts
{
    int n = 0;
    int flac = -1;
    int opus = -1;
};

// True when text holds both "type":"listeners" and "n":; then all three fields are written, otherwise
// counts is untouched. Recognised textually (no JSON parse): it runs on the network
// thread for every inbound text.
bool parseListeners(const std::string& text, ListenerCounts& counts);

// The integer after the first "key": in text, read as atoi reads it (blanks, optional sign, digits; 0
// when no digit follows); fallback when the key is absent or the number does not fit an int.
int jsonInt(const std::string& text, const char* key, int fallback);

} // namespace qvbrelo
