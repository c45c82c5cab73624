#pragma once

#include <string>
#include <vector>

// The reference portal service started as a real process on a free loopback port, in development
// mode with a fresh database; stopped (SIGTERM, then reaped) when the object goes.
class PortalProcess
{
public:
    explicit PortalProcess(std::vector<std::string> extraArgs = {});
    ~PortalProcess();
    PortalProcess(const PortalProcess&) = delete;
    PortalProcess& operator=(const PortalProcess&) = delete;

    const std::string& origin() const { return originUrl; }
    bool running() const { return !originUrl.empty(); }

    // GET on the service; returns the body ("" on failure) and the status through status.
    std::string get(const std::string& path, int* status = nullptr) const;

    // POST of a JSON body; returns the body and the status as get() does.
    std::string post(const std::string& path, const std::string& json, int* status = nullptr) const;

    // How many API requests with this method and path the service has answered (development log).
    int requestsTo(const std::string& method, const std::string& path) const;

    // The newest code the development outbox holds for an address, or "".
    std::string outboxCode(const std::string& email) const;

private:
    int pid = -1;
    std::string originUrl;
    std::string directory;
};
