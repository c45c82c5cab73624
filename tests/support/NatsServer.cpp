#include "tests/support/NatsServer.h"

#include "tests/support/Eventually.h"

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport
{
namespace
{
using tcp = boost::asio::ip::tcp;

unsigned short freePort()
{
    boost::asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

bool accepting(unsigned short port)
{
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}
} // namespace

NatsServer::NatsServer() : portNumber(freePort())
{
    start();
}

NatsServer::~NatsServer()
{
    stop();
}

void NatsServer::start()
{
    const std::string port = std::to_string(portNumber);
    std::vector<std::string> args = {"nats-server", "-a", "127.0.0.1", "-p", port};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0)
        throw std::runtime_error("cannot start nats-server (./brelo setup installs it): " +
                                 std::string(std::strerror(spawned)));
    pid = child;
    bool exited = false;
    const bool listening = eventually(
        [&]
        {
            int status = 0;
            exited = waitpid(pid, &status, WNOHANG) == pid;
            return exited || accepting(portNumber);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (exited)
    {
        pid = -1;
        throw std::runtime_error("nats-server exited before listening on " + port);
    }
    if (!listening)
    {
        stop();
        throw std::runtime_error("nats-server did not listen on " + port);
    }
}

void NatsServer::stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}
} // namespace testsupport
