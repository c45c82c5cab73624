/*
 * Runs a program as a child process for a test, with its output going to files in a folder, and
 * waits until it prints an agreed line. Those files are the only channel back: they are polled for
 * the announcement and quoted when a start fails. A pid above zero means there is a child still to
 * be reaped. Every way of ending it passes through reapIfExited() or crash(), which reset the pid
 * so that the object can launch again.
 */
#include "tests/support/ServiceProcess.h"

#include "tests/support/Eventually.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport
{
std::string readFile(const std::string& path)
{
    // A file that does not exist reads as empty, which the polling relies on while the child has
    // yet to create it.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ServiceProcess::ServiceProcess(std::string dir, int maxFiles) : folder(std::move(dir))
{
    options.maxFiles = maxFiles;
}

ServiceProcess::ServiceProcess(std::string dir, Options how) : folder(std::move(dir)), options(std::move(how))
{
}

ServiceProcess::~ServiceProcess()
{
    // Keeps a child from outliving the test; one that ignores the request to end is killed after
    // the time limit.
    stop();
}

namespace
{
std::string nameOf(const std::string& setting)
{
    // "PATH=/bin" gives "PATH"; text without an equals sign is returned whole.
    return setting.substr(0, setting.find('='));
}

// This process's environment with the settings put over it (dropped, then added: a shell takes the
// last of two same names, getenv the first).
std::vector<std::string> environmentWith(const std::vector<std::string>& settings)
{
    std::vector<std::string> names;
    for (const auto& s : settings)
        names.push_back(nameOf(s));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::find(names.begin(), names.end(), nameOf(*e)) == names.end())
            env.emplace_back(*e);
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// The result points into the given strings, which must stay alive and unchanged until the spawn.
// The closing null marks the end of the list for posix_spawnp.
std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (const auto& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}
} // namespace

void ServiceProcess::launch(const std::vector<std::string>& args)
{
    // A second launch would overwrite the pid, and the first child could no longer be stopped or
    // reaped.
    if (pid > 0)
        throw std::logic_error("already running");
    rest.clear();
    // The descriptor limit is set by util-linux's prlimit, which then execs the program (same pid):
    // set from here, it would race with the program's own start.
    std::vector<std::string> command;
    if (options.maxFiles > 0)
        command = {"/usr/bin/prlimit",
                   "--nofile=" + std::to_string(options.maxFiles) + ":" + std::to_string(options.maxFiles),
                   "--"};
    command.insert(command.end(), args.begin(), args.end());
    auto argv = pointers(command);
    const auto env = environmentWith(options.environment);
    auto envp = pointers(env);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (oneLog())
    {
        const auto log = folder + "/" + options.log;
        // The shared log is appended to, so an earlier start's announcement may still be in it.
        // Measured before the spawn, the offset makes the search begin at this start's output:
        // after 500 old bytes, at 500.
        startOffset = readFile(log).size();
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // File actions run in the order they were added, so stdout is already the log when stderr
        // is made a copy of it.
        posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    }
    else
    {
        // stdout holds this start's announcement only; stderr (the log) accumulates over restarts.
        const auto out = folder + "/stdout.log";
        const auto err = folder + "/stderr.log";
        startOffset = 0;
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.ownGroup)
    {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid)
        // reach its descendants in that group.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawnp returns its error number instead of setting errno. pid is assigned only after
    // this check, so a failed start leaves no child on record.
    if (spawned != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
    pid = child;
}

void ServiceProcess::start(const std::vector<std::string>& args, const std::string& announcement,
                           std::chrono::milliseconds limit)
{
    launch(args);
    bool exited = false;
    const bool announced = eventually(
        [&]
        {
            const auto text = stdoutText();
            const auto at = text.find(announcement, startOffset);
            // Waiting for the line's end keeps a half-written line from being taken. For the
            // announcement "port " and the output "port 8080\n", rest becomes "8080".
            const auto end = at == std::string::npos ? std::string::npos : text.find('\n', at);
            if (end != std::string::npos)
            {
                rest = text.substr(at + announcement.size(), end - at - announcement.size());
                return true;
            }
            // A program that has died ends the wait at once instead of using up the limit.
            exited = reapIfExited() != -1;
            return exited;
        },
        limit);
    // Has to be tested first, because an exit also makes the wait above succeed.
    if (exited)
        failStart(args[0] + " exited before saying \"" + announcement + "\"");
    if (!announced)
        failStart(args[0] + " did not say \"" + announcement + "\" within " + std::to_string(limit.count()) +
                  " ms");
}

void ServiceProcess::failStart(const std::string& what)
{
    // Ends the child before its output is read for the message; after an exit there is nothing
    // left to kill and this does nothing.
    crash();
    throw std::runtime_error("the service did not start: " + what + "\n" + outputs());
}

// Returns -1 while the child runs, 0 when there is none, and otherwise the raw wait status, to be
// read with WIFEXITED and its relatives.
int ServiceProcess::reapIfExited()
{
    if (pid <= 0)
        return 0;
    if (options.ownGroup)
    {
        // Seen exited but not yet reaped, so its group id cannot have been taken by another process.
        siginfo_t info{};
        // WNOWAIT leaves the exited child unreaped. With WNOHANG the call also succeeds when
        // nothing has exited, and then si_pid stays 0, hence the second test.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != pid)
            return -1;
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid)
        return -1;
    pid = -1;
    return status;
}

int ServiceProcess::awaitExit(std::chrono::milliseconds limit)
{
    int status = -1;
    // A child that overruns the limit is killed, and the -1 tells callers that it did not end by
    // itself.
    if (!eventually([&] { return (status = reapIfExited()) != -1; }, limit))
    {
        crash();
        return -1;
    }
    return status;
}

// True only for an exit with code 0, or when nothing was running. A program that SIGTERM kills
// outright counts as a failure. The signal goes to the child alone; the rest of its own group is
// killed when it is reaped.
bool ServiceProcess::stop(std::chrono::milliseconds stopLimit)
{
    if (pid <= 0)
        return true;
    ::kill(pid, SIGTERM);
    const int status = awaitExit(stopLimit);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits for the program to end without sending a signal, unless the limit passes. Unlike stop(),
// it gives false when nothing is running.
bool ServiceProcess::finish(std::chrono::milliseconds limit)
{
    if (pid <= 0)
        return false;
    const int status = awaitExit(limit);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ServiceProcess::ended()
{
    // The exit status is dropped here, so once this has reaped the child, finish() can only return
    // false.
    reapIfExited();
    return pid <= 0;
}

bool ServiceProcess::crash()
{
    if (pid <= 0)
        return false;
    ::kill(options.ownGroup ? -pid : pid, SIGKILL);
    int status = 0;
    // Blocks until the child is gone, which is sure to come because SIGKILL cannot be caught. If
    // the child had already exited by itself, the status shows that and the result is false.
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string ServiceProcess::stdoutText() const
{
    return readFile(folder + "/" + (oneLog() ? options.log : "stdout.log"));
}

std::string ServiceProcess::stderrText() const
{
    return readFile(folder + "/" + (oneLog() ? options.log : "stderr.log"));
}

std::string ServiceProcess::outputs() const
{
    // Both streams share the file here, so it is quoted once.
    if (oneLog())
        return "--- " + options.log + ":\n" + stdoutText();
    return "--- stdout:\n" + stdoutText() + "--- stderr:\n" + stderrText();
}
} // namespace testsupport
