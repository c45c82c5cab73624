/*
 * Runs the service binary as a child process, with its database and log in a temporary folder, and
 * talks to it over HTTP. The constructor spawns it and polls the log for the address it listens
 * on, which then prefixes the path of every request. When start-up fails the origin stays empty,
 * which running() reports, and the destructor undoes only the steps that were reached.
 */
#include "tests/e2e/PortalProcess.h"

#include <juce_core/juce_core.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

extern char** environ;

PortalProcess::PortalProcess(std::vector<std::string> extraArgs)
{
    // mkdtemp overwrites the X's in place, so the template has to be a writable array.
    char dir[] = "/tmp/brelo-portal-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return;
    directory = dir;

    // Port 0 lets the system pick a free port, so the real one is known only from the log.
    std::vector<std::string> args = {BRELO_PORTAL_BINARY,         "--dev", "--port", "0", "--db",
                                     directory + "/portal.sqlite"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers refer to the strings inside args, so args must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Output goes to a file in the temporary folder, read back for the origin line; a pipe nobody
    // drains would stall or kill the service later.
    const std::string log = directory + "/portal.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Actions run in the order they were added: stdout must already be the log file when stderr
    // becomes a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        pid = -1;
        return;
    }

    // 200 tries 50 ms apart give the service about ten seconds to start.
    for (int tries = 0; tries < 200 && originUrl.empty(); ++tries)
    {
        const auto text = juce::File(log).loadFileAsString().toStdString();
        const auto at = text.find("http://");
        if (at != std::string::npos)
        {
            const auto end = text.find_first_of(" \r\n", at);
            // The address is taken only once a space or line end follows it: the log may be read
            // half-written, with a port of 54321 cut to 543.
            if (end != std::string::npos)
                originUrl = text.substr(at, end - at);
        }
        if (originUrl.empty())
            usleep(50000);
    }
}

PortalProcess::~PortalProcess()
{
    if (pid > 0)
    {
        kill(pid, SIGTERM);
        int status = 0;
        // Waiting for the exit comes before deleting the folder, so the service is no longer using
        // its database there.
        waitpid(pid, &status, 0);
    }
    if (!directory.empty())
        juce::File(directory).deleteRecursively();
}

std::string PortalProcess::get(const std::string& path, int* status) const
{
    int code = 0;
    auto stream =
        juce::URL(juce::String(originUrl + path))
            .createInputStream(juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress)
                                   .withConnectionTimeoutMs(5000)
                                   .withStatusCode(&code));
    if (status != nullptr)
        *status = code;
    return stream != nullptr ? stream->readEntireStreamAsString().toStdString() : std::string();
}

std::string PortalProcess::post(const std::string& path, const std::string& json, int* status) const
{
    int code = 0;
    auto stream =
        juce::URL(juce::String(originUrl + path))
            .withPOSTData(juce::String(json))
            .createInputStream(juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inPostData)
                                   .withExtraHeaders("Content-Type: application/json")
                                   .withConnectionTimeoutMs(5000)
                                   .withStatusCode(&code));
    if (status != nullptr)
        *status = code;
    return stream != nullptr ? stream->readEntireStreamAsString().toStdString() : std::string();
}

int PortalProcess::requestsTo(const std::string& method, const std::string& path) const
{
    const auto list = juce::JSON::parse(juce::String(get("/dev/requests")));
    int count = 0;
    if (const auto* items = list.getArray())
        for (const auto& item : *items)
            if (item.getProperty("method", {}).toString() == juce::String(method) &&
                item.getProperty("path", {}).toString() == juce::String(path))
                ++count;
    return count;
}

std::string PortalProcess::outboxCode(const std::string& email) const
{
    const auto list = juce::JSON::parse(juce::String(get("/dev/outbox")));
    // The loop has no break, so the last matching entry wins.
    std::string code;
    if (const auto* items = list.getArray())
        for (const auto& item : *items)
            if (item.getProperty("to", {}).toString() == juce::String(email))
                code = item.getProperty("code", {}).toString().toStdString();
    return code;
}
