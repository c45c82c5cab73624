#pragma once
// A program under test run as a child process. It is started with posix_spawn, so nothing runs
// between fork and exec in a threaded test; its stdout and stderr go to files in a folder the caller
// owns, so a chatty process never blocks on a pipe and its output is there for a failure message;
// and its start is awaited, within a limit, for the stdout line that says where it listens.
#include <chrono>
#include <string>
#include <vector>

namespace testsupport
{
class ServiceProcess
{
public:
    struct Options
    {
        // > 0 limits the process's open descriptors (RLIMIT_NOFILE).
        int maxFiles = 0;
        // A process group of its own: once it has gone, what it started and left behind is killed too.
        bool ownGroup = false;
        // NAME=value settings over those of this process.
        std::vector<std::string> environment;
        // A file name: both outputs appended, interleaved, to that one file in the folder instead of
        // stdout.log and stderr.log.
        std::string log;
    };

    // stdout.log and stderr.log are written in folder.
    explicit ServiceProcess(std::string folder, int maxFiles = 0);
    ServiceProcess(std::string folder, Options options);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts args[0] (looked up on PATH unless it has a slash) with args and waits until a line of its
    // stdout contains announcement; the rest of that line is then announced(). Throws
    // std::runtime_error with the process's output when it cannot start, exits first, or says nothing
    // within the limit (it is killed then).
    void start(const std::vector<std::string>& args, const std::string& announcement,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Starts it and returns at once: for a program that shows it is ready some other way, or that
    // runs to its end. Throws when it cannot be started.
    void launch(const std::vector<std::string>& args);

    // SIGTERM, then waits for the exit (SIGKILL after stopLimit); true when it exited with status 0.
    bool stop(std::chrono::milliseconds stopLimit = std::chrono::seconds(30));
    // SIGKILL, as a crash or power loss would; true when it was running and the signal ended it.
    bool crash();
    // Waits for it to end by itself (SIGKILL after limit); true when it exited with status 0.
    bool finish(std::chrono::milliseconds limit);
    // Collects its exit if it has ended; true when it no longer runs.
    bool ended();

    bool running() const { return pid > 0; }
    int processId() const { return pid; }
    const std::string& announced() const { return rest; }

    // With one log, both are its text.
    std::string stdoutText() const;
    std::string stderrText() const;
    // Both outputs, labelled: for a failure message.
    std::string outputs() const;

private:
    // Reaps the child if it has exited; the wait status, or -1 while it runs.
    int reapIfExited();
    // Waits until it has exited, SIGKILL after limit; its wait status, or -1 when it had to be killed.
    int awaitExit(std::chrono::milliseconds limit);
    [[noreturn]] void failStart(const std::string& what);
    bool oneLog() const { return !options.log.empty(); }

    std::string folder;
    Options options;
    int pid = -1;
    // Where this start's output begins in the stdout file (it is truncated unless there is one log).
    std::size_t startOffset = 0;
    std::string rest;
};

// Reads a whole file ("" when it does not exist).
std::string readFile(const std::string& path);
} // namespace testsupport
