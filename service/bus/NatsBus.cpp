#include "service/bus/NatsBus.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nats/nats.h>
#include <stdexcept>

namespace breloportal
{
struct NatsBus::Shared
{
    Shared(boost::asio::io_context& i, Log& l) : io(i), log(l) {}
    boost::asio::io_context& io;
    Log& log;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> closing{false};             // the bus is going away: a lost connection is expected
    std::atomic<std::uint64_t> refused{0};        // subjects the server would not let this process use
    std::atomic<std::uint64_t> heldThisOutage{0}; // published since the connection was lost
    std::atomic<bool> lossSaid{false};            // a lost publish was logged in this outage
    std::mutex mutex;
    std::condition_variable done;
    int openSubscriptions = 0; // guarded by mutex: subscriptions whose handler may still be called
    bool closed = false;       // guarded by mutex: the connection's closed callback has run
};

// One subscription as the client's threads see it. handler is touched only on the I/O thread and
// reset when the subscription ends, so deliveries already posted find it gone.
struct NatsBus::SubState
{
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Handler> handler;
};

namespace
{
using Hold = std::shared_ptr<NatsBus::SubState>; // what the client holds for a subscription

void check(natsStatus s, const char* step)
{
    if (s != NATS_OK)
        throw std::runtime_error(std::string("bus: ") + step + ": " + natsStatus_GetText(s));
}

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure)
{
    const auto state = *static_cast<Hold*>(closure);
    auto subject = std::string(natsMsg_GetSubject(msg));
    auto data = std::make_shared<const std::string>(natsMsg_GetData(msg),
                                                    static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    natsMsg_Destroy(msg);
    boost::asio::post(state->shared->io,
                      [state, subject = std::move(subject), data = std::move(data)]
                      {
                          if (!state->handler)
                              return;
                          ++state->shared->received;
                          const auto handler = state->handler; // the handler may unsubscribe
                          (*handler)(subject, data);
                      });
}

void onComplete(void* closure)
{
    auto* hold = static_cast<Hold*>(closure);
    const auto shared = (*hold)->shared;
    delete hold;
    std::lock_guard lock(shared->mutex);
    --shared->openSubscriptions;
    shared->done.notify_all();
}

NatsBus::Shared& sharedOf(void* closure)
{
    return *static_cast<NatsBus::Shared*>(closure);
}

void onConnected(natsConnection*, void* closure)
{
    auto& s = sharedOf(closure);
    s.connected = true;
    s.log.info("bus: connected");
}

void onDisconnected(natsConnection*, void* closure)
{
    auto& s = sharedOf(closure);
    if (s.connected.exchange(false) && !s.closing)
        s.log.warning("bus: connection lost; trying again");
}

void onReconnected(natsConnection*, void* closure)
{
    auto& s = sharedOf(closure);
    s.connected = true;
    ++s.reconnects;
    const auto held = s.heldThisOutage.exchange(0);
    s.lossSaid = false;
    s.log.info("bus: connected again" +
               (held ? "; " + std::to_string(held) + " messages published meanwhile were held and sent now"
                     : std::string()));
}

// Permission violations and other asynchronous errors. A refused subject means this process's bus
// identity lacks a right its role uses: a deployment fault, said once with the server's words.
void onError(natsConnection* nc, natsSubscription*, natsStatus err, void* closure)
{
    auto& s = sharedOf(closure);
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    const std::string what = text && *text ? text : natsStatus_GetText(err);
    if (err == NATS_NOT_PERMITTED || what.find("Permissions Violation") != std::string::npos)
    {
        if (s.refused++ == 0)
            s.log.error("bus: the server refused a subject to this process: " + what +
                        " (its bus user lacks a right of its role)");
        return;
    }
    s.log.warning("bus: " + what);
}

void onClosed(natsConnection*, void* closure)
{
    auto& s = sharedOf(closure);
    s.connected = false;
    std::lock_guard lock(s.mutex);
    s.closed = true;
    s.done.notify_all();
}
} // namespace

NatsBus::NatsBus(boost::asio::io_context& ioc, const BusConfig& config, Log& log)
    : shared(std::make_shared<Shared>(ioc, log)), where(maskedBusUrl(config.url))
{
    check(natsOptions_Create(&opts), "options");
    void* closure = shared.get();
    try
    {
        check(natsOptions_SetURL(opts, config.url.c_str()), "url");
        check(natsOptions_SetName(opts, "brelo-portal"), "name");
        if (config.secure())
        {
            check(natsOptions_SetSecure(opts, true), "tls");
            // The certificate must name the host we asked for, not just any host the CA signed.
            check(natsOptions_SetExpectedHostname(opts, busHost(config.url).c_str()), "tls host");
        }
        if (!config.caFile.empty())
            check(natsOptions_LoadCATrustedCertificates(opts, config.caFile.c_str()), "reading --bus-ca");
        if (!config.password.empty())
            check(natsOptions_SetUserInfo(opts, config.user.c_str(), config.password.c_str()), "user");
        if (!config.token.empty())
            check(natsOptions_SetToken(opts, config.token.c_str()), "token");
        if (!config.credsFile.empty())
            check(natsOptions_SetUserCredentialsFromFiles(opts, config.credsFile.c_str(), nullptr),
                  "reading --bus-creds");
        // For ever, with a short wait, so the cluster heals without restarting its processes.
        check(natsOptions_SetMaxReconnect(opts, -1), "reconnect");
        check(natsOptions_SetReconnectWait(opts, 250), "reconnect wait");
        // What is published during a reconnect waits here: seconds of every room's frames and chat.
        check(natsOptions_SetReconnectBufSize(opts, reconnectBufferBytes), "reconnect buffer");
        check(natsOptions_SetDisconnectedCB(opts, onDisconnected, closure), "callback");
        check(natsOptions_SetReconnectedCB(opts, onReconnected, closure), "callback");
        check(natsOptions_SetClosedCB(opts, onClosed, closure), "callback");
        check(natsOptions_SetErrorHandler(opts, onError, closure), "callback");
        // A first try that may fail: a server that answers and turns us away is final; one that is not
        // there yet is waited for.
        auto s = natsConnection_Connect(&conn, opts);
        if (s == NATS_NO_SERVER)
        {
            check(natsOptions_SetRetryOnFailedConnect(opts, true, onConnected, closure), "retry");
            s = natsConnection_Connect(&conn, opts);
        }
        if (s == NATS_OK)
            shared->connected = true;
        else if (s == NATS_NOT_YET_CONNECTED)
            log.warning("bus: no server at " + where + " yet; trying again");
        else if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED)
            throw BusRefused("bus: the server at " + where + " refused this process's credentials");
        else if (s == NATS_SSL_ERROR)
            throw BusRefused("bus: no TLS connection to " + where +
                             " (is its certificate signed by --bus-ca, for that host?)");
        else if (s == NATS_SECURE_CONNECTION_REQUIRED || s == NATS_SECURE_CONNECTION_WANTED)
            throw BusRefused("bus: the server at " + where +
                             " and this process disagree on TLS (use tls:// " +
                             "and --bus-ca for a server that requires it)");
        else
            throw BusRefused("bus: cannot connect to " + where + ": " + natsStatus_GetText(s));
    }
    catch (...)
    {
        if (conn)
            natsConnection_Destroy(conn);
        natsOptions_Destroy(opts);
        throw;
    }
}

NatsBus::~NatsBus()
{
    for (auto& [id, s] : subs)
        s.state->handler.reset();
    shared->closing = true;
    natsConnection_Close(conn);
    // The client's threads may be inside a handler: wait (bounded) until every subscription is done
    // and the connection has closed before its memory goes.
    std::unique_lock lock(shared->mutex);
    const bool finished = shared->done.wait_for(
        lock, std::chrono::seconds(5), [this] { return shared->closed && shared->openSubscriptions == 0; });
    lock.unlock();
    for (auto& [id, s] : subs)
        natsSubscription_Destroy(s.sub);
    natsConnection_Destroy(conn);
    natsOptions_Destroy(opts);
    if (!finished)
    {
        shared->log.error("bus: the client did not finish in time; its state is left in memory");
        new std::shared_ptr<Shared>(shared); // still reachable from the client's threads
    }
}

void NatsBus::publish(const std::string& subject, std::string_view data)
{
    // While disconnected the client keeps what is published in its reconnect buffer.
    const auto s = natsConnection_Publish(conn, subject.c_str(), data.data(), static_cast<int>(data.size()));
    if (s == NATS_OK)
    {
        ++published;
        if (!shared->connected)
        {
            ++publishedWhileDown;
            ++shared->heldThisOutage;
        }
    }
    else
    {
        ++publishFailed;
        // The reconnect buffer is full (or the connection closed): lost, and said once an outage.
        if (!shared->lossSaid.exchange(true))
            shared->log.warning("bus: could not publish on " + subject +
                                " (and maybe more until the bus is back): " + natsStatus_GetText(s));
    }
}

Bus::SubscriptionId NatsBus::subscribe(const std::string& subject, Handler handler)
{
    auto state = std::make_shared<SubState>(SubState{shared, std::make_shared<Handler>(std::move(handler))});
    auto* hold = new Hold(state);
    natsSubscription* sub = nullptr;
    auto s = natsConnection_Subscribe(&sub, conn, subject.c_str(), onMessage, hold);
    if (s == NATS_OK)
    {
        {
            std::lock_guard lock(shared->mutex);
            ++shared->openSubscriptions;
        }
        s = natsSubscription_SetOnCompleteCB(sub, onComplete, hold);
        if (s != NATS_OK)
        {
            // Without the callback the hold cannot be freed safely; keep it for the process's life.
            std::lock_guard lock(shared->mutex);
            --shared->openSubscriptions;
        }
    }
    else
    {
        delete hold;
        shared->log.error("bus: subscribe " + subject + ": " + natsStatus_GetText(s));
        return 0;
    }
    const auto id = nextId++;
    subs[id] = Sub{sub, std::move(state)};
    return id;
}

void NatsBus::unsubscribe(SubscriptionId id)
{
    const auto it = subs.find(id);
    if (it == subs.end())
        return;
    release(it->second);
    subs.erase(it);
}

void NatsBus::release(Sub& s)
{
    s.state->handler.reset();
    natsSubscription_Unsubscribe(s.sub);
    natsSubscription_Destroy(s.sub);
}

BusStats NatsBus::stats() const
{
    BusStats out;
    out.published = published;
    out.publishFailed = publishFailed;
    out.received = shared->received;
    out.reconnects = shared->reconnects;
    out.connected = shared->connected;
    out.publishedWhileDown = publishedWhileDown;
    out.refusedSubjects = shared->refused;
    return out;
}
} // namespace breloportal
