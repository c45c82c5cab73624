/*
 * Starts a service binary as a child process for tests, learns its address from its output and
 * removes its traces afterwards. The constructor makes a temporary folder and a pipe, spawns the
 * program with standard output on that pipe and waits for the announced origin. A step that fails
 * stores its reason in failure and ends the setup, so the destructor checks child, output and
 * folder one by one and releases what was really acquired.
 */
#include "tests/portal/ReferencePortal.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
const std::string announcement = "brelo-portal listening on ";

// Reads the child's output up to the line that names its origin, or gives up after the limit.
std::string readOrigin(int fd, std::chrono::seconds limit)
{
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // The line can arrive in pieces, so the whole text so far is searched, and the origin
        // counts only once its newline is there.
        const auto at = seen.find(announcement);
        if (at != std::string::npos)
        {
            const auto end = seen.find('\n', at);
            if (end != std::string::npos)
                return seen.substr(at + announcement.size(), end - at - announcement.size());
        }
        pollfd readable{fd, POLLIN, 0};
        // Waiting at most 200 ms at a time lets the loop look at the deadline even if the child
        // stays silent.
        if (poll(&readable, 1, 200) < 0)
            break;
        // A hang-up is let through to read(), which returns 0 once the pipe is drained and so ends
        // the loop early if the child has exited.
        if ((readable.revents & (POLLIN | POLLHUP)) == 0)
            continue;
        char chunk[512];
        const auto got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        seen.append(chunk, static_cast<std::size_t>(got));
    }
    return {};
}
} // namespace

std::string ReferencePortal::binary()
{
    const std::string path = BRELO_SERVICE_BINARY;
    return !path.empty() && access(path.c_str(), X_OK) == 0 ? path : std::string();
}

ReferencePortal::ReferencePortal()
{
    const auto program = binary();
    if (program.empty())
    {
        failure = "no service binary";
        return;
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/brelo-portal-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
        failure = "no temporary folder";
        return;
    }
    folder = pattern;
    const std::string db = folder + "/portal.db";
    int ends[2];
    if (pipe(ends) != 0)
    {
        failure = "no pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    std::vector<std::string> arguments = {program, "--port", "0", "--dev", "--db", db};
    // posix_spawn wants mutable pointers with a null at the end. They point into arguments, which
    // must not change until the call is done.
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own copy of the write end, the pipe would never report its end
    // after the child exits.
    close(ends[1]);
    output = ends[0];
    if (spawned != 0)
    {
        // The value of child is unspecified after a failed spawn, and the destructor would send
        // signals to whatever it held.
        child = -1;
        failure = "could not start " + program;
        return;
    }
    base = readOrigin(output, std::chrono::seconds(30));
    if (base.empty())
        failure = "the service did not announce its origin";
}

ReferencePortal::~ReferencePortal()
{
    if (child > 0)
    {
        kill(child, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // waitpid returns 0 while the child still runs. It has 5 seconds to act on SIGTERM, then
        // SIGKILL ends it and the blocking wait reaps it.
        while (waitpid(child, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (output >= 0)
        close(output);
    if (!folder.empty())
    {
        // The folder goes last, when the child no longer uses its database, and the error_code
        // form keeps a failure from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}
