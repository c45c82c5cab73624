#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qvbrelo
{

// Inbound room texts from the network thread to the processor's timer; bounded so an
// undrained queue cannot grow without limit (the oldest texts go first).
class ChatQueue
{
public:
    static constexpr std::size_t capacity = 500;

    void push(std::string text);
    std::vector<std::string> drain();

private:
    std::mutex mutex;
    std::deque<std::string> items;
};

} // namespace qvbrelo
