#pragma once
// nats-server (Debian's, from ./brelo setup) on a free loopback port, for tests and benchmarks of
// rooms over the message bus. Run through ServiceProcess, its log in a folder of its own; stop() and
// start() again keep the port, as an operator's restart would.
#include "tests/support/ScratchFolder.h"
#include "tests/support/ServiceProcess.h"

#include <string>

namespace testsupport
{
class NatsServer
{
public:
    // Throws std::runtime_error, with the server's log, when it cannot start or does not listen within
    // ten seconds.
    NatsServer();
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    void start();
    // SIGTERM, and waits until it has gone.
    void stop();

    std::string url() const { return "nats://127.0.0.1:" + std::to_string(portNumber); }
    int processId() const { return process.processId(); }

private:
    ScratchFolder folder; // its log; goes after the process
    unsigned short portNumber;
    ServiceProcess process;
};
} // namespace testsupport
