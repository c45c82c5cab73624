#pragma once
// Test harness: the portal's server, rooms and API in this process on a free loopback port, with limits
// a test chooses (short time-outs, small allowances) and the rooms' counters readable.
#include "service/core/Limits.h"
#include "service/rooms/RoomHub.h"

#include <memory>
#include <string>

namespace portaltest
{
class LocalPortal
{
public:
    explicit LocalPortal(const breloportal::ServiceLimits& limits);
    ~LocalPortal();
    LocalPortal(const LocalPortal&) = delete;
    LocalPortal& operator=(const LocalPortal&) = delete;

    unsigned short port() const;
    // The rooms' counters, read on the server's thread.
    breloportal::RoomHub::Stats stats();
    // Everything logged so far (warnings and errors), read on the server's thread.
    std::string logText();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace portaltest
