/*
 * Sets up a temporary directory with two CAs, a server certificate and one password file per role,
 * then runs nats-server from it on a free loopback port. The constructor makes the files before
 * calling start(), which reads the passwords back from disk for the server's environment. stop()
 * touches neither the files nor the port, so a later start() comes up with the same credentials.
 * The destructor stops the process before it deletes the directory.
 */
#include "tests/cluster/SecureBus.h"

#include "tests/support/Eventually.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef BRELO_SOURCE_DIR
#error "BRELO_SOURCE_DIR names the source tree (deploy/nats-server.conf)"
#endif

namespace clustertest
{
namespace
{
using tcp = boost::asio::ip::tcp;
const char* const roles[] = {"api", "ingest", "edge", "api-ingest"};

unsigned short freePort()
{
    // Port 0 lets the system pick an unused port; the probe closes on return, so that nats-server
    // can bind it.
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

void shell(const std::string& dir, const std::string& command)
{
    // The parentheses make the redirection cover every command of an && chain, so pki.log gets all
    // their output.
    const auto line = "cd '" + dir + "' && (" + command + ") >>pki.log 2>&1";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("making the bus's test certificates failed: " + command);
}
} // namespace

SecureBus::SecureBus()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/brelo-secure-bus-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    const std::string ec = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 ";
    shell(dir, ec + "-subj /CN=test-bus-ca -keyout ca.key -out ca.pem");
    shell(dir, ec + "-subj /CN=unrelated-ca -keyout other.key -out other.pem");
    shell(dir, "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
               "-keyout server.key -out server.csr");
    shell(dir, "printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\\n' >server.ext && openssl x509 -req "
               "-in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out "
               "server.pem");
    // The leading k keeps a password from being a bare number even when all 32 hex digits are
    // decimal ones.
    for (const char* role : roles)
        shell(dir, std::string("umask 077 && echo k$(openssl rand -hex 16) >") + role + ".password");
    ca = dir + "/ca.pem";
    otherCa = dir + "/other.pem";
    port = freePort();
    start();
}

SecureBus::~SecureBus()
{
    stop();
    // The error_code overload keeps a failed deletion from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string SecureBus::password(const std::string& role) const
{
    auto text = testsupport::readFile(passwordFile(role));
    // echo ended the file with a newline that is not part of the password.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void SecureBus::start()
{
    testsupport::ServiceProcess::Options options;
    options.log = "nats.log";
    options.environment = {"BRELO_NATS_CERT=" + dir + "/server.pem",
                           "BRELO_NATS_KEY=" + dir + "/server.key",
                           "BRELO_BUS_API_PASSWORD=" + password("api"),
                           "BRELO_BUS_INGEST_PASSWORD=" + password("ingest"),
                           "BRELO_BUS_EDGE_PASSWORD=" + password("edge"),
                           "BRELO_BUS_API_INGEST_PASSWORD=" + password("api-ingest")};
    process = std::make_unique<testsupport::ServiceProcess>(dir, options);
    process->launch({"nats-server", "-c", std::string(BRELO_SOURCE_DIR) + "/deploy/nats-server.conf", "-a",
                     "127.0.0.1", "-p", std::to_string(port)});
    bool exited = false;
    // An early exit also ends the wait, so a rejected config fails at once instead of after ten
    // seconds.
    const bool listening =
        testsupport::eventually([&] { return (exited = process->ended()) || accepting(port); },
                                std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (!listening || exited)
        throw std::runtime_error("nats-server with deploy/nats-server.conf did not listen:\n" +
                                 process->outputs());
}

void SecureBus::stop()
{
    if (process)
        process->stop();
    process.reset();
}
} // namespace clustertest
