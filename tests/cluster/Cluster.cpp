#include "tests/cluster/Cluster.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef BRELO_SOURCE_DIR
#error "BRELO_SOURCE_DIR names the source tree (tools/cluster)"
#endif
#ifndef BRELO_BUILD_DIR
#error "BRELO_BUILD_DIR names the build tree (service/brelo-portal)"
#endif

namespace clustertest
{
using testsupport::readFile;
using testsupport::ServiceProcess;

std::unique_ptr<ServiceProcess> logged(const std::string& folder, const std::string& log)
{
    ServiceProcess::Options options;
    options.log = log;
    return std::make_unique<ServiceProcess>(folder, options);
}

namespace
{
// Only ESRCH counts as gone; a failure for lack of permission means the process still exists.
bool gone(int pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}
} // namespace

Cluster::Cluster(int edges, bool dev)
{
    char pattern[] = "/tmp/brelo-cluster-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    // PostgreSQL runs as its own user when we are root: it must be able to reach its folder in here.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    const auto ready = dir + "/front";
    ServiceProcess::Options options;
    options.ownGroup = true;
    options.log = "cluster.out";
    options.environment = {"BRELO_ROOT=" BRELO_SOURCE_DIR, "BRELO_BUILD=" BRELO_BUILD_DIR,
                           "BRELO_CLUSTER_DIR=" + dir};
    script = std::make_unique<ServiceProcess>(dir, options);
    // The script says it is ready with a file (written whole), not a line.
    std::vector<std::string> args = {"bash",
                                     std::string(BRELO_SOURCE_DIR) + "/tools/cluster/cluster.sh",
                                     "--keep-going",
                                     "--edges",
                                     std::to_string(edges),
                                     "--ready-file",
                                     ready};
    if (dev)
        args.push_back("--dev");
    script->launch(args);
    // PostgreSQL's first start (initdb) is the slow part; the limit only bounds a broken start.
    const bool up = eventually([&] { return std::filesystem::exists(ready) || script->ended(); },
                               std::chrono::minutes(3));
    if (!up || !std::filesystem::exists(ready))
    {
        script->stop();
        const auto out = script->outputs();
        script.reset();
        throw std::runtime_error("the cluster did not start:\n" + out);
    }
    const auto url = readFile(ready);
    front = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
}

Cluster::~Cluster()
{
    // The script stops what it started (and PostgreSQL); a nats-server of ours is ours to stop.
    ownBus.reset();
    // Its clean-up stops PostgreSQL (pg_ctl allows itself 30 s) after the portal processes.
    script->stop(std::chrono::minutes(2));
    script.reset();
    std::error_code ec;
    if (std::getenv("BRELO_KEEP_CLUSTER") == nullptr)
        std::filesystem::remove_all(dir, ec);
}

std::string Cluster::scriptOutput() const
{
    return script->outputs();
}

int Cluster::pidOf(const std::string& name) const
{
    return std::stoi(readFile(dir + "/" + name + ".pid"));
}

unsigned short Cluster::portOf(const std::string& name) const
{
    return static_cast<unsigned short>(std::stoi(readFile(dir + "/" + name + ".port")));
}

std::string Cluster::logOf(const std::string& name) const
{
    return readFile(dir + "/" + name + ".log");
}

void Cluster::kill9(const std::string& name)
{
    // The pid is read before the signal goes out, so the wait below follows the process that was
    // killed even if its pid file changes.
    const int pid = pidOf(name);
    ::kill(pid, SIGKILL);
    // The script reaps it; until then it is a zombie, which kill(0) still finds.
    if (!eventually([&] { return gone(pid); }, std::chrono::seconds(30)))
        throw std::runtime_error(name + " did not go away after SIGKILL");
}

void Cluster::stopBus()
{
    if (ownBus)
        ownBus->stop();
    else
    {
        const int old = pidOf("nats");
        ::kill(old, SIGTERM);
        if (!eventually([&] { return gone(old); }, std::chrono::seconds(30)))
            throw std::runtime_error("nats-server did not stop");
        ownBus = logged(dir, "nats-restarted.log");
    }
}

void Cluster::startBus()
{
    // As the script started it: its TLS, users and port.
    ownBus->launch({"sh", dir + "/bus/run-nats.sh"});
}

void Cluster::controlStore(const std::string& verb)
{
    const auto control = logged(dir, "pg-control.log");
    control->launch(
        {"bash", std::string(BRELO_SOURCE_DIR) + "/tools/cluster/postgres.sh", verb, dir + "/pg"});
    // pg_ctl waits at most 30 s itself.
    if (!control->finish(std::chrono::minutes(2)))
        throw std::runtime_error("postgres.sh " + verb + " failed:\n" + control->outputs());
}
} // namespace clustertest
