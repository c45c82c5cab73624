#pragma once
// The bus over a NATS server, through the official C client. The client delivers on its own threads;
// every message is handed to the I/O thread, where the subscription's handler runs. The connection
// is tried again and again, at start and after a loss, so a restarted server is picked up by itself
// (the client sends the subscriptions again).
#include "service/Log.h"
#include "service/bus/Bus.h"

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>

typedef struct __natsConnection natsConnection;
typedef struct __natsOptions natsOptions;
typedef struct __natsSubscription natsSubscription;

namespace breloportal
{
// Every member besides `shared` is touched only on the I/O thread; `shared` is also reached from the
// client's threads and guards itself.
class NatsBus final : public Bus
{
public:
    // url: nats://HOST:PORT. Returns at once, connected or not; throws when the client refuses the URL.
    NatsBus(boost::asio::io_context& ioc, const std::string& url, Log& log);
    ~NatsBus() override;
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    void publish(const std::string& subject, std::string_view data) override;
    SubscriptionId subscribe(const std::string& subject, Handler handler) override;
    void unsubscribe(SubscriptionId id) override;
    BusStats stats() const override;

    struct Shared;
    struct SubState;

private:
    struct Sub
    {
        natsSubscription* sub = nullptr;
        std::shared_ptr<SubState> state;
    };
    void release(Sub& s);

    std::shared_ptr<Shared> shared;
    natsOptions* opts = nullptr;
    natsConnection* conn = nullptr;
    std::map<SubscriptionId, Sub> subs;
    SubscriptionId nextId = 1;
    std::uint64_t published = 0;
    std::uint64_t publishFailed = 0;
    std::string where; // the URL, for the log
};
} // namespace breloportal
