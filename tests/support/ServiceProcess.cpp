#include "tests/support/ServiceProcess.h"

#include "tests/support/Eventually.h"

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
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ServiceProcess::ServiceProcess(std::string dir, int maxFiles) : folder(std::move(dir)), fileLimit(maxFiles) {}

ServiceProcess::~ServiceProcess()
{
    stop();
}

void ServiceProcess::start(const std::vector<std::string>& args, const std::string& announcement,
                           std::chrono::milliseconds limit)
{
    if (pid > 0)
        throw std::logic_error("already running");
    rest.clear();
    // The descriptor limit is set by util-linux's prlimit, which then execs the program (same pid):
    // set from here, it would race with the program's own start.
    std::vector<std::string> command;
    if (fileLimit > 0)
        command = {"/usr/bin/prlimit",
                   "--nofile=" + std::to_string(fileLimit) + ":" + std::to_string(fileLimit), "--"};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // stdout holds this start's announcement only; stderr (the log) accumulates over restarts.
    const auto out = folder + "/stdout.log";
    const auto err = folder + "/stderr.log";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
    pid = child;

    bool exited = false;
    const bool announced = eventually(
        [&]
        {
            const auto text = readFile(out);
            const auto at = text.find(announcement);
            const auto end = at == std::string::npos ? std::string::npos : text.find('\n', at);
            if (end != std::string::npos)
            {
                rest = text.substr(at + announcement.size(), end - at - announcement.size());
                return true;
            }
            exited = reapIfExited() != -1;
            return exited;
        },
        limit);
    if (exited)
        failStart(args[0] + " exited before saying \"" + announcement + "\"");
    if (!announced)
        failStart(args[0] + " did not say \"" + announcement + "\" within " + std::to_string(limit.count()) +
                  " ms");
}

void ServiceProcess::failStart(const std::string& what)
{
    crash();
    throw std::runtime_error("the service did not start: " + what + "\n" + outputs());
}

int ServiceProcess::reapIfExited()
{
    if (pid <= 0)
        return 0;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid)
        return -1;
    pid = -1;
    return status;
}

bool ServiceProcess::stop(std::chrono::milliseconds stopLimit)
{
    if (pid <= 0)
        return true;
    kill(pid, SIGTERM);
    int status = -1;
    if (!eventually([&] { return (status = reapIfExited()) != -1; }, stopLimit))
    {
        crash();
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ServiceProcess::crash()
{
    if (pid <= 0)
        return false;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string ServiceProcess::stdoutText() const
{
    return readFile(folder + "/stdout.log");
}

std::string ServiceProcess::stderrText() const
{
    return readFile(folder + "/stderr.log");
}

std::string ServiceProcess::outputs() const
{
    return "--- stdout:\n" + stdoutText() + "--- stderr:\n" + stderrText();
}
} // namespace testsupport
