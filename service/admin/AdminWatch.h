#pragma once
// A running portal process's side of the operator's console: it watches the store's admin actions
// (a cheap read of the newest sequence number every second, on the I/O thread) and applies new ones
// to the live connections through the rooms. The admin command has already made the change in the
// store; this only reaches the sockets (a denied account's ingest closed with 4403, revoked keys'
// ingests with 4401, an ended room's studio and listeners told "ended").
#include "service/core/Log.h"
#include "service/rooms/Rooms.h"
#include "service/store/Store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

namespace breloportal
{
class AdminWatch
{
public:
    static constexpr auto pollEvery = std::chrono::seconds(1);

    AdminWatch(boost::asio::io_context& ioc, Store& store, Rooms& rooms, Log& log);
    // From the newest action now in the store: older ones were applied by the processes that ran then.
    void start();
    void stop();
    // Applies every action after the last one seen; false when the store did not answer (tried again).
    bool poll();

private:
    enum class Phase
    {
        Unstarted, // the newest sequence number not yet read
        Watching,
        StoreFailing // the last read failed: one warning, and one line when it answers again
    };
    void schedule();
    void apply(const AdminAction& action);

    boost::asio::steady_timer timer; // I/O thread
    Store& store;
    Rooms& rooms;
    Log& log;
    std::int64_t seen = 0;          // I/O thread: the newest action applied
    Phase phase = Phase::Unstarted; // I/O thread
};
} // namespace breloportal
