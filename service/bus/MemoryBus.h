#pragma once
// The bus within one process: a message is delivered to every matching subscription by a job posted
// to the I/O context, as a network bus would deliver it later, never inside publish().
#include "service/bus/Bus.h"

#include <boost/asio/io_context.hpp>
#include <map>

namespace breloportal
{
// Touched only on the I/O thread of the context it was given.
class MemoryBus final : public Bus
{
public:
    explicit MemoryBus(boost::asio::io_context& ioc) : io(ioc) {}
    void publish(const std::string& subject, std::string_view data) override;
    SubscriptionId subscribe(const std::string& subject, Handler handler) override;
    void unsubscribe(SubscriptionId id) override;
    BusStats stats() const override;

private:
    struct Subscription
    {
        std::string pattern;
        std::shared_ptr<Handler> handler; // reset on unsubscribe, so posted deliveries find it gone
    };
    boost::asio::io_context& io;
    std::map<SubscriptionId, Subscription> subs;
    SubscriptionId nextId = 1;
    BusStats counters;
    std::shared_ptr<std::uint64_t> receivedCount = std::make_shared<std::uint64_t>(0);
};
} // namespace breloportal
