#include "link/ChatQueue.h"

#include <iterator>

namespace qvbrelo
{

void ChatQueue::push(std::string text)
{
    std::lock_guard lock(mutex);
    items.push_back(std::move(text));
    while (items.size() > capacity)
        items.pop_front();
}

std::vector<std::string> ChatQueue::drain()
{
    std::lock_guard lock(mutex);
    std::vector<std::string> out(std::make_move_iterator(items.begin()),
                                 std::make_move_iterator(items.end()));
    items.clear();
    return out;
}

} // namespace qvbrelo
