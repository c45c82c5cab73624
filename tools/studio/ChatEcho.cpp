#include "tools/studio/ChatEcho.h"

namespace studio
{
void ChatEcho::historyBegins()
{
    matchedInHistory.clear();
}

bool ChatEcho::fresh(const std::string& key, bool fromHistory)
{
    if (fromHistory)
    {
        const auto it = printed.find(key);
        // The same line may have been said twice: skip it only as often as it was printed.
        if (it != printed.end() && matchedInHistory[key] < it->second)
        {
            ++matchedInHistory[key];
            return false;
        }
        ++matchedInHistory[key];
    }
    ++printed[key];
    order.push_back(key);
    if (order.size() > remembered)
    {
        if (--printed[order.front()] == 0)
            printed.erase(order.front());
        order.pop_front();
    }
    return true;
}
} // namespace studio
