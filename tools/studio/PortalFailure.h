#pragma once

#include <string>

// What the studio prints when a step fails: the processor's notice, then on a line of its own the
// portal's address and the cause the portal client gave, when it gave one.
std::string describePortalFailure(const std::string& notice, const std::string& cause);
