#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qvbrelo
{

// Inbound room texts from the network thread to the processor's timer; bounded in count and in bytes
// so an undrained queue cannot grow without limit (the oldest texts go first).
class ChatQueue
{
public:
    static constexpr std::size_t capacity = 500;
    // Room for a few of the largest messages the link accepts (a full chat history).
    static constexpr std::size_t capacityBytes = 8u << 20;

    void push(std::string text);
    std::vector<std::string> drain();

private:
    std::mutex mutex;              // guards the two below; any thread
    std::deque<std::string> items; // oldest first
    std::size_t bytes = 0;         // sum of the sizes of items
};

} // namespace qvbrelo
