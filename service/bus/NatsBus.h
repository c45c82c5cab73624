#pragma once
// The bus over a NATS server, through the official C client. The client delivers on its own threads;
// every message is handed to the I/O thread, where the subscription's handler runs. The connection
// is tried again and again, at start and after a loss, so a restarted server is picked up by itself
// (the client sends the subscriptions again). What is published while the connection is down waits in
// the client's reconnect buffer and goes out once it is back.
#include "service/bus/Bus.h"
#include "service/bus/BusConfig.h"
#include "service/core/Log.h"

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <stdexcept>

typedef struct __natsConnection natsConnection;
typedef struct __natsOptions natsOptions;
typedef struct __natsSubscription natsSubscription;

namespace breloportal
{
// The bus server would not have this process: wrong credentials, or a certificate not trusted.
struct BusRefused : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Every member besides `shared` is touched only on the I/O thread; `shared` is also reached from the
// client's threads and guards itself.
class NatsBus final : public Bus
{
public:
    // Returns at once, connected or not (no server yet: it keeps trying). Throws BusRefused when the
    // server turns the credentials or its certificate away, std::runtime_error on settings the
    // client refuses.
    NatsBus(boost::asio::io_context& ioc, const BusConfig& config, Log& log);
    ~NatsBus() override;
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    void publish(const std::string& subject, std::string_view data) override;
    SubscriptionId subscribe(const std::string& subject, Handler handler) override;
    void unsubscribe(SubscriptionId id) override;
    BusStats stats() const override;

    static constexpr int reconnectBufferBytes = 32 * 1024 * 1024;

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
    std::uint64_t publishedWhileDown = 0;
    std::string where; // the URL with its credentials masked, for the log
};
} // namespace breloportal
