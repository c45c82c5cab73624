#pragma once
// Test harness: the portal as a loopback cluster, started by tools/cluster/cluster.sh in a folder of
// its own (nats-server, PostgreSQL, haproxy, api+ingest, a second ingest, edges), with handles to
// stop any one of its processes the way a crash or an operator would.
#include "tests/support/Eventually.h"
#include "tests/support/ServiceProcess.h"

#include <chrono>
#include <memory>
#include <string>

namespace clustertest
{
class Cluster
{
public:
    // Starts the cluster (in development mode unless dev is false) and returns once its front door
    // answers; throws with the script's output when it does not come up.
    explicit Cluster(int edges = 2, bool dev = true);
    // What the script printed so far.
    std::string scriptOutput() const;
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    unsigned short frontPort() const { return front; }
    // A process of the cluster by its name: api1, ingest2, edge1..N, nats.
    int pidOf(const std::string& name) const;
    unsigned short portOf(const std::string& name) const;
    // SIGKILL, as a crash or a power loss would; waits until the process is gone.
    void kill9(const std::string& name);
    // nats-server stopped and started again on the same port (a restart by its operator).
    void restartBus()
    {
        stopBus();
        startBus();
    }
    void stopBus();
    void startBus();
    // The throwaway PostgreSQL stopped (fast shutdown) or started again on its data folder.
    void stopStore() { controlStore("stop"); }
    void startStore() { controlStore("start"); }
    std::string logOf(const std::string& name) const;
    const std::string& folder() const { return dir; }

private:
    void controlStore(const std::string& verb);
    std::string dir;
    // The cluster script, in a process group of its own so that its stop reaches what it left.
    std::unique_ptr<testsupport::ServiceProcess> script;
    // A nats-server this harness started after a restart.
    std::unique_ptr<testsupport::ServiceProcess> ownBus;
    unsigned short front = 0;
};

// A program run in the cluster's folder with both outputs appended to the named log there.
std::unique_ptr<testsupport::ServiceProcess> logged(const std::string& folder, const std::string& log);

using testsupport::eventually;
} // namespace clustertest
