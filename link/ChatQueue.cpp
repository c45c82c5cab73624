#include "link/ChatQueue.h"

#include <iterator>

namespace qvbrelo
{

void ChatQueue::push(std::string text)
{
    std::lock_guard lock(mutex);
    bytes += text.size();
    items.push_back(std::move(text));
    // The newest text stays even if it alone is over the byte budget.
    while (items.size() > capacity || (bytes > capacityBytes && items.size() > 1))
    {
        bytes -= items.front().size();
        items.pop_front();
    }
}

std::vector<std::string> ChatQueue::drain()
{
    std::lock_guard lock(mutex);
    std::vector<std::string> out(std::make_move_iterator(items.begin()),
                                 std::make_move_iterator(items.end()));
    items.clear();
    bytes = 0;
    return out;
}

} // namespace qvbrelo
