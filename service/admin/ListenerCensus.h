#pragma once
// Every portal process reports its own listeners by room and track to the store every few seconds,
// so that `admin rooms` can show them for the whole portal. A process that went away without a last
// report is left out once its rows are older than freshMs.
#include "service/core/Log.h"
#include "service/rooms/Rooms.h"
#include "service/store/Store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace breloportal
{
class ListenerCensus
{
public:
    static constexpr auto reportEvery = std::chrono::seconds(2);
    static constexpr std::int64_t freshMs = 10'000;

    ListenerCensus(boost::asio::io_context& ioc, Store& store, Rooms& rooms, Log& log);
    void start();
    // Stops reporting and withdraws this process's rows.
    void stop();

private:
    enum class Phase
    {
        Quiet,     // the last report held no rooms: an empty one is not written again
        Reporting, // the last report held rooms
        StoreFailing
    };
    void schedule();
    void report();

    boost::asio::steady_timer timer; // I/O thread
    Store& store;
    Rooms& rooms;
    Log& log;
    const std::string process;  // this process's name in the reports, random
    Phase phase = Phase::Quiet; // I/O thread
};

std::int64_t wallClockMs();
} // namespace breloportal
