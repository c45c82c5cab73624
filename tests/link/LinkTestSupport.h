#pragma once

#include "link/BreloLink.h"
#include "tests/support/WsTestServer.h"
#include "tests/support/Eventually.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace linktest
{

// Polls until the condition holds; the link publishes through atomics, so polling is what its readers
// do, every 2 ms because some of its states last only a little longer than that.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds timeout)
{
    return testsupport::eventually(condition, timeout, std::chrono::milliseconds(2));
}

inline bool linkIn(const BreloLink& link, LinkState s)
{
    return link.currentState() == s;
}

// The link finds its endpoint the way it does in the plug-in: through the portal base variable.
inline void pointLinkAt(const std::string& scheme, const std::string& host, unsigned short port)
{
    ::setenv("QVBRELO_BASE", (scheme + "://" + host + ":" + std::to_string(port) + "/").c_str(), 1);
}

} // namespace linktest
