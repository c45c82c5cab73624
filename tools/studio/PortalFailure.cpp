/*
 * Appends the cause, indented below the notice, unless it is empty.
 */
#include "tools/studio/PortalFailure.h"

std::string describePortalFailure(const std::string& notice, const std::string& cause)
{
    if (cause.empty())
        return notice;
    return notice + "\n  portal: " + cause;
}
