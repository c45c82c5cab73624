#pragma once

#include <deque>
#include <map>
#include <string>

namespace studio
{
// Decides which chat lines the studio prints. Live lines are always new; a history (sent again
// after every reconnect) repeats lines already printed, which are recognised by their key (the
// line's id when it has one, else its name and text) and skipped. Main thread only.
class ChatEcho
{
public:
    // A history is about to be read: its lines are matched against those printed so far.
    void historyBegins();
    // True when the line should be printed; it is then remembered as printed.
    bool fresh(const std::string& key, bool fromHistory);

    static constexpr std::size_t remembered = 2000; // at least a full history, bounded

private:
    std::map<std::string, int> printed;          // key -> times printed, over the last `remembered` lines
    std::deque<std::string> order;               // the keys in `printed`, oldest first
    std::map<std::string, int> matchedInHistory; // key -> times met in the history being read
};
} // namespace studio
