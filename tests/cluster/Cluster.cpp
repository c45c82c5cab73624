/*
 * Runs a real cluster for tests by starting the cluster script in a temporary folder and talking
 * to it through files there. The constructor waits for the script's ready file and takes the front
 * port from it. The other methods read the pid, port and log files to find, kill or restart single
 * processes. Processes started here are children and are reaped with waitpid, while those started
 * by the script can only be watched until their pid disappears.
 */
#include "tests/cluster/Cluster.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef BRELO_SOURCE_DIR
#error "BRELO_SOURCE_DIR names the source tree (tools/cluster)"
#endif
#ifndef BRELO_BUILD_DIR
#error "BRELO_BUILD_DIR names the build tree (service/brelo-portal)"
#endif

extern char** environ;

namespace clustertest
{
// A file that cannot be opened reads as an empty string. The number parsers below then throw from
// std::stoi rather than return a made-up pid or port.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int spawnLogged(const std::vector<std::string>& args, const std::string& logFile,
                const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    // These arrays point into the strings of args and env. env must therefore be complete before
    // its pointers are taken, since growing the vector could move the strings.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Appending keeps the output of earlier runs when several commands share one log, as the calls
    // of controlStore do.
    posix_spawn_file_actions_addopen(&files, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error follows standard output into the log, so this has to come after the file has
    // been opened as descriptor 1.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    // Its own process group, so the stop reaches whatever the script started and forgot.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error code itself, so rc is used for the message and not errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

namespace
{
// Does not block. When it returns true the child has also been reaped, and its status cannot be
// collected again.
bool exited(int pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

void stopAndReap(int pid, int signal)
{
    // A pid of 0 or -1 would make kill signal a whole group or every process it may reach, so an
    // unset pid must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Only ESRCH counts as gone; a failure for lack of permission means the process still exists.
bool gone(int pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}
} // namespace

Cluster::Cluster(int edges)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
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
    script = spawnLogged(
        {"bash", std::string(BRELO_SOURCE_DIR) + "/tools/cluster/cluster.sh", "--dev", "--keep-going",
         "--edges", std::to_string(edges), "--ready-file", ready},
        dir + "/cluster.out",
        {"BRELO_ROOT=" BRELO_SOURCE_DIR, "BRELO_BUILD=" BRELO_BUILD_DIR, "BRELO_CLUSTER_DIR=" + dir});
    // PostgreSQL's first start (initdb) is the slow part; the limit only bounds a broken start.
    const bool up =
        eventually([&] { return std::filesystem::exists(ready) || exited(script); }, std::chrono::minutes(3));
    // The wait also ends when the script exits early, so the ready file is checked again to tell a
    // start from a failure.
    if (!up || !std::filesystem::exists(ready))
    {
        const auto out = readAll(dir + "/cluster.out");
        // The destructor does not run for an object whose constructor throws, so the script has to
        // be stopped here.
        stopAndReap(script, SIGTERM);
        script = -1;
        throw std::runtime_error("the cluster did not start:\n" + out);
    }
    const auto url = readAll(ready);
    // Takes the digits after the last colon. A text ending in :18080/ gives 18080, because
    // std::stoi stops at the first character that is not a digit.
    front = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
}

Cluster::~Cluster()
{
    // The script stops what it started (and PostgreSQL); a nats-server of ours is ours to stop.
    stopAndReap(ownBus, SIGTERM);
    // Waits for the script to end before the folder is removed, since its processes keep their
    // files there.
    stopAndReap(script, SIGTERM);
    // With an error code remove_all reports a failure without throwing, which would end the
    // program inside a destructor.
    std::error_code ec;
    if (std::getenv("BRELO_KEEP_CLUSTER") == nullptr)
        std::filesystem::remove_all(dir, ec);
}

int Cluster::pidOf(const std::string& name) const
{
    return std::stoi(readAll(dir + "/" + name + ".pid"));
}

unsigned short Cluster::portOf(const std::string& name) const
{
    return static_cast<unsigned short>(std::stoi(readAll(dir + "/" + name + ".port")));
}

std::string Cluster::logOf(const std::string& name) const
{
    return readAll(dir + "/" + name + ".log");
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

void Cluster::restartBus()
{
    // The first restart replaces the script's server, which is no child of ours and has to be
    // polled until it is gone. Later restarts replace our own child, which can be reaped directly.
    const int old = ownBus > 0 ? ownBus : pidOf("nats");
    if (ownBus > 0)
        stopAndReap(ownBus, SIGTERM);
    else
    {
        ::kill(old, SIGTERM);
        if (!eventually([&] { return gone(old); }, std::chrono::seconds(30)))
            throw std::runtime_error("nats-server did not stop");
    }
    // Uses the port from the original port file so that existing clients find the bus again, which
    // is why the old server must have released it first.
    ownBus = spawnLogged({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(portOf("nats"))},
                         dir + "/nats-restarted.log");
}

void Cluster::controlStore(const std::string& verb)
{
    const auto log = dir + "/pg-control.log";
    const int pid = spawnLogged(
        {"bash", std::string(BRELO_SOURCE_DIR) + "/tools/cluster/postgres.sh", verb, dir + "/pg"}, log);
    int status = 0;
    // Blocks until the command is done, so the caller can rely on the store's new state after the
    // return.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("postgres.sh " + verb + " failed:\n" + readAll(log));
}
} // namespace clustertest
