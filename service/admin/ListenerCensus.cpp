/*
 * Writes this process's listener counts to the store on a timer, under a random name made at
 * construction. Each report takes the current counts from the rooms, and the phase remembers
 * whether the store may still hold rows of this process. That decides whether an empty report, or
 * a last one in stop, is worth writing.
 */
#include "service/admin/ListenerCensus.h"

#include "service/core/Crypto.h"
#include "service/core/Text.h"

namespace breloportal
{
std::int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ListenerCensus::ListenerCensus(boost::asio::io_context& ioc, Store& s, Rooms& r, Log& l)
    : timer(ioc), store(s), rooms(r), log(l), process(hex(randomBytes(8)))
{
}

void ListenerCensus::start()
{
    report();
    schedule();
}

void ListenerCensus::stop()
{
    timer.cancel();
    // Quiet means that no rows of this process are left to withdraw. After a failed write there
    // may be some, so that phase still tries.
    if (phase == Phase::Quiet)
        return;
    try
    {
        store.putRoomListeners(process, {}, wallClockMs());
    }
    catch (const DatabaseError&)
    {
        // Its rows age out by themselves.
    }
}

void ListenerCensus::schedule()
{
    timer.expires_after(reportEvery);
    timer.async_wait(
        [this](boost::system::error_code ec)
        {
            if (ec)
                return;
            report();
            schedule();
        });
}

void ListenerCensus::report()
{
    const auto counts = rooms.roomListeners();
    // When the last listener leaves, one empty report is still written to clear the rows, and only
    // then does the phase become Quiet.
    if (counts.empty() && phase == Phase::Quiet)
        return;
    try
    {
        store.putRoomListeners(process, counts, wallClockMs());
        if (phase == Phase::StoreFailing)
            log.info("listener reports stored again");
        phase = counts.empty() ? Phase::Quiet : Phase::Reporting;
    }
    catch (const DatabaseError& e)
    {
        // Warns on the first failure of a run only; the log speaks again when a write succeeds.
        if (phase != Phase::StoreFailing)
            log.warning(std::string("cannot store the listener report: ") + e.what());
        phase = Phase::StoreFailing;
    }
}
} // namespace breloportal
