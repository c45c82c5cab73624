#pragma once

#include <set>
#include <sys/types.h>

// What a process holds, read from /proc: for tests that open and close web views many times.
namespace processcensus
{
// Makes orphaned grandchildren (WebKit's own processes) come back to this process, so a leak
// shows up among its children.
void adoptOrphans();
std::set<pid_t> childrenOf(pid_t parent);
// Reaps what has been reparented to this process and tells whether any child is still alive.
bool noChildrenLeft();
int openDescriptors();
} // namespace processcensus
