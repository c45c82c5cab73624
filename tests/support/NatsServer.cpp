/*
 * Launches nats-server on a loopback port picked once at construction, then polls until it accepts
 * a connection, exits or runs out of time. Start and stop can alternate on one object, because
 * port and folder outlive each process.
 */
#include "tests/support/NatsServer.h"

#include "tests/support/Eventually.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport
{
namespace
{
using tcp = boost::asio::ip::tcp;

// Binding to port 0 lets the system choose; the probe closes on return, which leaves the number
// for the server to bind.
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

NatsServer::NatsServer() : folder("brelo-nats"), portNumber(freePort()), process(folder.path())
{
    start();
}

NatsServer::~NatsServer()
{
    // Before its folder goes: its log is in it.
    stop();
}

void NatsServer::start()
{
    const std::string port = std::to_string(portNumber);
    try
    {
        process.launch({"nats-server", "-a", "127.0.0.1", "-p", port});
    }
    catch (const std::runtime_error& e)
    {
        throw std::runtime_error(std::string(e.what()) + " (./brelo setup installs it)");
    }
    bool exited = false;
    // Ends early on an exit too, so a true result alone does not mean listening: exited has to be
    // looked at first.
    const bool listening = eventually([&] { return (exited = process.ended()) || accepting(portNumber); },
                                      std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (exited)
        throw std::runtime_error("nats-server exited before listening on " + port + "\n" + process.outputs());
    if (!listening)
    {
        process.crash();
        throw std::runtime_error("nats-server did not listen on " + port + "\n" + process.outputs());
    }
}

void NatsServer::stop()
{
    process.stop();
}
} // namespace testsupport
