#pragma once
// Subject-addressed messages between the portal's processes. Handlers run on the I/O thread that the
// bus was given; publishing never blocks on the network.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace breloportal
{
struct BusStats
{
    std::uint64_t published = 0;
    std::uint64_t publishFailed = 0;
    std::uint64_t received = 0;
    std::uint64_t reconnects = 0;
    // Published while the connection was down: held for the reconnect, lost if it overflowed.
    std::uint64_t publishedWhileDown = 0;
    std::uint64_t refusedSubjects = 0; // permission violations the server reported
    bool connected = false;
};

class Bus
{
public:
    using Handler =
        std::function<void(const std::string& subject, const std::shared_ptr<const std::string>& data)>;
    using SubscriptionId = std::uint64_t;

    virtual ~Bus() = default;
    // Subjects are dot-separated tokens; a subscription may use "*" for one token and a final ">" for
    // the rest, and also hears what this process publishes.
    virtual void publish(const std::string& subject, std::string_view data) = 0;
    virtual SubscriptionId subscribe(const std::string& subject, Handler handler) = 0;
    // No handler of the subscription runs after this returns (also for messages already on their way).
    virtual void unsubscribe(SubscriptionId id) = 0;
    virtual BusStats stats() const = 0;
};

// True when the subject matches the pattern ("*" one token, a final ">" one or more tokens).
bool subjectMatches(std::string_view pattern, std::string_view subject);
} // namespace breloportal
