#pragma once
// A server program under test run as a child process. It is started with posix_spawn, so nothing
// runs between fork and exec in a threaded test; its stdout and stderr go to files in a folder the
// caller owns, so a chatty process never blocks on a pipe and its output is there for a failure
// message; and its start is awaited, within a limit, for the stdout line that says where it listens.
#include <chrono>
#include <string>
#include <vector>

namespace testsupport
{
class ServiceProcess
{
public:
    // stdout.log and stderr.log are written in folder; maxFiles > 0 limits the process's open
    // descriptors (RLIMIT_NOFILE).
    explicit ServiceProcess(std::string folder, int maxFiles = 0);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts args[0] with args and waits until a line of its stdout contains announcement; the rest of
    // that line is then announced(). Throws std::runtime_error with the process's output when it
    // cannot start, exits first, or says nothing within the limit (it is killed then).
    void start(const std::vector<std::string>& args, const std::string& announcement,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

    // SIGTERM, then waits for the exit (SIGKILL after stopLimit); true when it exited with status 0.
    bool stop(std::chrono::milliseconds stopLimit = std::chrono::seconds(30));
    // SIGKILL, as a crash or power loss would; true when it was running and the signal ended it.
    bool crash();

    bool running() const { return pid > 0; }
    int processId() const { return pid; }
    const std::string& announced() const { return rest; }

    std::string stdoutText() const;
    std::string stderrText() const;
    // Both outputs, labelled: for a failure message.
    std::string outputs() const;

private:
    // Reaps the child if it has exited; the wait status, or -1 while it runs.
    int reapIfExited();
    [[noreturn]] void failStart(const std::string& what);

    std::string folder;
    int fileLimit = 0;
    int pid = -1;
    std::string rest;
};

// Reads a whole file ("" when it does not exist).
std::string readFile(const std::string& path);
} // namespace testsupport
