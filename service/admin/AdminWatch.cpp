/*
 * Follows a growing sequence of admin actions in the store and carries each new one out on this
 * process's rooms. A timer drives it: start polls once to take the newest sequence number as its
 * baseline, and from then on each poll applies what came after it. The phase decides whether a
 * poll sets the baseline or applies actions, and keeps a lasting store failure from filling the
 * log.
 */
#include "service/admin/AdminWatch.h"

#include "link/CloseCodes.h"
#include "service/admin/AdminActions.h"

namespace breloportal
{
AdminWatch::AdminWatch(boost::asio::io_context& ioc, Store& s, Rooms& r, Log& l)
    : timer(ioc), store(s), rooms(r), log(l)
{
}

void AdminWatch::start()
{
    poll();
    schedule();
}

void AdminWatch::stop()
{
    timer.cancel();
}

void AdminWatch::schedule()
{
    // The next wait begins only after a poll has returned, so polls never overlap however slow the
    // store is.
    timer.expires_after(pollEvery);
    timer.async_wait(
        [this](boost::system::error_code ec)
        {
            // Cancelling the timer arrives here as an error, and not scheduling again is what ends
            // the loop.
            if (ec)
                return;
            poll();
            schedule();
        });
}

bool AdminWatch::poll()
{
    try
    {
        if (phase == Phase::Unstarted)
        {
            seen = store.lastAdminAction();
            phase = Phase::Watching;
            return true;
        }
        const auto newest = store.lastAdminAction();
        if (phase == Phase::StoreFailing)
            log.info("admin actions readable again");
        phase = Phase::Watching;
        if (newest <= seen)
            return true;
        for (const auto& action : store.adminActions(seen))
        {
            apply(action);
            // Moved on after each action, not after the batch: if the store fails halfway, the
            // next poll resumes at the action that failed and does not repeat the finished ones.
            seen = action.seq;
        }
        return true;
    }
    catch (const DatabaseError& e)
    {
        if (phase != Phase::StoreFailing)
            log.warning(std::string("cannot read the admin actions: ") + e.what());
        // An Unstarted watch stays Unstarted, so the next good read still sets the baseline.
        // Moving on with seen at 0 would replay every old action.
        if (phase == Phase::Watching)
            phase = Phase::StoreFailing;
        return false;
    }
}

void AdminWatch::apply(const AdminAction& action)
{
    const auto kind = adminActionKind(action.action);
    // An action of unknown kind is passed over without a log line, and poll still counts it as
    // seen.
    if (!kind)
        return;
    // One line per action in this process's log: who did what, and what it closed here.
    std::string closed;
    switch (*kind)
    {
    case AdminActionKind::Allow:
        break;
    case AdminActionKind::Deny:
        for (const auto& room : store.openRooms())
            if (room.email == action.target &&
                rooms.closeStudio(room.id, qvbrelo::closing::noAccess.code,
                                  std::string(qvbrelo::closing::noAccess.reason)))
                closed += " " + room.id;
        break;
    case AdminActionKind::Revoke:
        rooms.keysChanged();
        break;
    case AdminActionKind::End:
        rooms.endRoom(action.target);
        break;
    }
    log.info("admin " + action.action + " " + action.target + " by " + action.user +
             (closed.empty() ? std::string() : ": closed the ingest of room" + closed));
}
} // namespace breloportal
