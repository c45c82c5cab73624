/*
 * Matches each published subject against the stored patterns and queues one job per match on the
 * I/O context. The jobs share one copy of the data and hold the handler weakly, so erasing a
 * subscription also silences deliveries still queued. The receive counter sits behind a shared
 * pointer because a job may run after the bus itself is gone.
 */
#include "service/bus/MemoryBus.h"

#include <boost/asio/post.hpp>

namespace breloportal
{
bool subjectMatches(std::string_view pattern, std::string_view subject)
{
    // Compares one token per round: brelo.ask.* matches brelo.ask.7f but not brelo.ask.7f.x, since
    // the pattern runs out of dots first.
    for (;;)
    {
        const auto pDot = pattern.find('.');
        const auto sDot = subject.find('.');
        const auto p = pattern.substr(0, pDot);
        const auto s = subject.substr(0, sDot);
        if (p == ">")
            return !subject.empty();
        if (s.empty() || (p != "*" && p != s))
            return false;
        if (pDot == std::string_view::npos || sDot == std::string_view::npos)
            return pDot == std::string_view::npos && sDot == std::string_view::npos;
        pattern.remove_prefix(pDot + 1);
        subject.remove_prefix(sDot + 1);
    }
}

void MemoryBus::publish(const std::string& subject, std::string_view data)
{
    ++counters.published;
    const auto shared = std::make_shared<const std::string>(data);
    for (const auto& [id, sub] : subs)
    {
        if (!subjectMatches(sub.pattern, subject))
            continue;
        std::weak_ptr<Handler> handler = sub.handler;
        boost::asio::post(io,
                          [handler, subject, shared, received = receivedCount]
                          {
                              // The locked pointer keeps the handler alive during its call, even
                              // if it unsubscribes itself.
                              if (const auto h = handler.lock())
                              {
                                  ++*received;
                                  (*h)(subject, shared);
                              }
                          });
    }
}

Bus::SubscriptionId MemoryBus::subscribe(const std::string& subject, Handler handler)
{
    const auto id = nextId++;
    subs[id] = Subscription{subject, std::make_shared<Handler>(std::move(handler))};
    return id;
}

void MemoryBus::unsubscribe(SubscriptionId id)
{
    subs.erase(id);
}

BusStats MemoryBus::stats() const
{
    auto s = counters;
    s.received = *receivedCount;
    s.connected = true;
    return s;
}
} // namespace breloportal
