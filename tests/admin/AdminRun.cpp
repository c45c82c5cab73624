/*
 * Runs the admin command through a shell, gathering its output and exit code, and looks up the
 * current Unix user's name.
 */
#include "tests/admin/AdminRun.h"

#include <cstdio>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

AdminRun runAdmin(const std::string& words)
{
    AdminRun r;
    // The service's own environment file must not decide a test's store.
    FILE* p = ::popen(("'" BRELO_PORTAL_EXE "' admin --env-file /dev/null " + words + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        r.output += buf;
    const int status = ::pclose(p);
    // A shell ended by a signal has no exit code, so that gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string unixUserName()
{
    const auto* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "";
}
