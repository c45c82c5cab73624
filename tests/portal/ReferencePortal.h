#pragma once

#include "tests/support/ServiceProcess.h"

#include <memory>
#include <string>

// The reference portal service run as a child process in development mode, on a free loopback port
// and with its own database in a temporary folder. Stopped and reaped by the destructor.
class ReferencePortal
{
public:
    // The built service binary, or empty when this build has none.
    static std::string binary();

    ReferencePortal();
    ~ReferencePortal();
    ReferencePortal(const ReferencePortal&) = delete;
    ReferencePortal& operator=(const ReferencePortal&) = delete;

    bool running() const { return !base.empty(); }
    const std::string& origin() const { return base; }
    // Why it did not start, with the service's output.
    const std::string& startError() const { return failure; }

private:
    std::string folder;
    std::unique_ptr<testsupport::ServiceProcess> process;
    std::string base;
    std::string failure;
};
