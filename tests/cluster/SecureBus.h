#pragma once
// Test harness: nats-server as the portal deploys it (deploy/nats-server.conf: TLS, one user per role
// with only its subjects), with a CA, a server certificate for 127.0.0.1 and passwords made for the
// test, on a free loopback port. stop() and start() keep the port, as an operator's restart would.
#include "tests/support/ServiceProcess.h"

#include <memory>
#include <string>

namespace clustertest
{
class SecureBus
{
public:
    // Throws std::runtime_error with the server's log when it does not listen within ten seconds.
    SecureBus();
    ~SecureBus();
    SecureBus(const SecureBus&) = delete;
    SecureBus& operator=(const SecureBus&) = delete;

    void start();
    void stop();

    std::string url() const { return "tls://127.0.0.1:" + std::to_string(port); }
    unsigned short portNumber() const { return port; }
    const std::string& caFile() const { return ca; }
    // A CA that signed nothing this server shows.
    const std::string& otherCaFile() const { return otherCa; }
    // The nats user of a role as the shipped config names it: api, ingest, edge or api-ingest.
    static std::string user(const std::string& role) { return "brelo-" + role; }
    std::string password(const std::string& role) const;
    std::string passwordFile(const std::string& role) const { return dir + "/" + role + ".password"; }
    const std::string& folder() const { return dir; }
    int processId() const { return process ? process->processId() : 0; }

private:
    std::string dir;
    std::string ca;
    std::string otherCa;
    unsigned short port = 0;
    std::unique_ptr<testsupport::ServiceProcess> process;
};
} // namespace clustertest
