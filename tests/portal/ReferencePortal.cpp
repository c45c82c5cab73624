/*
 * Starts the portal service in the constructor and stops it in the destructor, leaving a text in
 * failure and base empty when the start does not succeed.
 */
#include "tests/portal/ReferencePortal.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

std::string ReferencePortal::binary()
{
    const std::string path = BRELO_SERVICE_BINARY;
    return !path.empty() && access(path.c_str(), X_OK) == 0 ? path : std::string();
}

ReferencePortal::ReferencePortal()
{
    const auto program = binary();
    if (program.empty())
    {
        failure = "no service binary";
        return;
    }
    char pattern[] = "/tmp/brelo-portal-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
        failure = "no temporary folder";
        return;
    }
    folder = pattern;
    process = std::make_unique<testsupport::ServiceProcess>(folder);
    try
    {
        // Port 0 lets the system choose a free port, so the address is known only from what the
        // service announces after this prefix.
        process->start({program, "--port", "0", "--dev", "--db", folder + "/portal.db"},
                       "brelo-portal listening on ");
        base = process->announced();
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
}

ReferencePortal::~ReferencePortal()
{
    // Stopped before its folder goes: its output files are in it.
    if (process)
        process->stop(std::chrono::seconds(5));
    process.reset();
    if (!folder.empty())
    {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}
