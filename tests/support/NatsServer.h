#pragma once
// nats-server (Debian's, from ./brelo setup) on a free loopback port, for tests and benchmarks of
// rooms over the message bus. Started with posix_spawnp; stop() and start() again keep the port, as
// an operator's restart would.
#include <string>

namespace testsupport
{
class NatsServer
{
public:
    // Throws std::runtime_error when the server cannot start or does not listen within ten seconds.
    NatsServer();
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    void start();
    // SIGTERM, and waits until it has gone.
    void stop();

    std::string url() const { return "nats://127.0.0.1:" + std::to_string(portNumber); }
    int processId() const { return pid; }

private:
    unsigned short portNumber;
    int pid = -1;
};
} // namespace testsupport
