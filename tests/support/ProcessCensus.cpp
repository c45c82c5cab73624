/*
 * Finds leftover child processes and open descriptors of this process by reading /proc. Orphans
 * show up as children only if adoptOrphans ran before their parent died.
 */
#include "tests/support/ProcessCensus.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace processcensus
{
void adoptOrphans()
{
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::set<pid_t> childrenOf(pid_t parent)
{
    std::set<pid_t> children;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr)
    {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        // A process that ended since the listing reads as empty text, hence parent 0.
        const juce::String status = juce::File("/proc/" + juce::String(pid) + "/status").loadFileAsString();
        const auto ppid = status.fromFirstOccurrenceOf("PPid:", false, false).trim().getIntValue();
        if (ppid == parent)
            children.insert(pid);
    }
    if (proc != nullptr)
        ::closedir(proc);
    return children;
}

bool noChildrenLeft()
{
    // Finished children are reaped first, since a zombie still has its /proc entry and would be
    // counted.
    while (::waitpid(-1, nullptr, WNOHANG) > 0)
    {
    }
    return childrenOf(::getpid()).empty();
}

int openDescriptors()
{
    return juce::File("/proc/self/fd").getNumberOfChildFiles(juce::File::findFilesAndDirectories);
}
} // namespace processcensus
