// The bus as deployed (deploy/nats-server.conf on a real nats-server with TLS and a user per role),
// reached through the portal's own client: each role may use exactly its subjects, nobody without
// the right credentials and CA gets in, and a refused portal says so in one line without the secret.
#include "service/bus/NatsBus.h"
#include "service/core/Log.h"
#include "tests/cluster/SecureBus.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace breloportal;
using namespace clustertest;
using namespace std::chrono_literals;

#ifndef BRELO_PORTAL_EXE
#error "BRELO_PORTAL_EXE names the portal binary"
#endif

namespace
{
// A bus client of the portal's kind on an I/O thread of its own, recording the subjects it hears.
class Client
{
public:
    Client(const SecureBus& server, const std::string& role) : Client(config(server, role)) {}
    explicit Client(const BusConfig& c) : log(logText), guard(ioc.get_executor())
    {
        bus = std::make_unique<NatsBus>(ioc, c, log);
        thread = std::thread([this] { ioc.run(); });
    }
    ~Client()
    {
        guard.reset();
        // The bus goes on the I/O thread's side of the join: no handler runs after this.
        ioc.stop();
        thread.join();
        bus.reset();
    }
    static BusConfig config(const SecureBus& server, const std::string& role)
    {
        BusConfig c;
        c.url = server.url();
        c.caFile = server.caFile();
        c.user = SecureBus::user(role);
        c.password = server.password(role);
        return c;
    }
    // Subscribing happens on the I/O thread, as in the portal.
    void listen(const std::string& subject)
    {
        std::promise<void> done;
        boost::asio::post(ioc,
                          [&]
                          {
                              bus->subscribe(subject,
                                             [this](const std::string& s, const auto&)
                                             {
                                                 std::lock_guard lock(mutex);
                                                 heard.push_back(s);
                                             });
                              done.set_value();
                          });
        done.get_future().wait();
    }
    void say(const std::string& subject)
    {
        std::promise<void> done;
        boost::asio::post(ioc,
                          [&]
                          {
                              bus->publish(subject, "x");
                              done.set_value();
                          });
        done.get_future().wait();
    }
    bool hasHeard(const std::string& subject) { return timesHeard(subject) > 0; }
    long timesHeard(const std::string& subject)
    {
        std::lock_guard lock(mutex);
        return std::count(heard.begin(), heard.end(), subject);
    }
    BusStats stats() { return bus->stats(); }

private:
    std::ostringstream logText;
    Log log;
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::unique_ptr<NatsBus> bus;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> heard;
};

SecureBus& server()
{
    static SecureBus bus;
    return bus;
}

// The portal run to its end through a shell; its exit status and both outputs.
int runPortal(const std::string& environment, const std::string& args, std::string& output)
{
    const auto command = environment + " '" BRELO_PORTAL_EXE "' --port 0 --store /tmp/brelo-bus-security-" +
                         std::to_string(getpid()) + ".db " + args + " 2>&1 </dev/null";
    FILE* p = popen(command.c_str(), "r");
    output.clear();
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        output += buf;
    const int status = p ? pclose(p) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

// Each case: who publishes what, who listens; a marker the publisher may send and the listener may
// hear comes after it on the same connection, so once the marker is heard the subject would have
// been too.
TEST(BusRights, EachRolePublishesAndHearsOnlyItsSubjects)
{
    struct Case
    {
        std::string publisher, subject, listener, marker;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"edge", "brelo.room.r1.frame", "edge", "brelo.tally.r1", false},
        {"edge", "brelo.room.r1.hello", "edge", "brelo.tally.r1", false},
        {"edge", "brelo.room.r1.ended", "edge", "brelo.tally.r1", false},
        {"edge", "brelo.studio.claim", "ingest", "brelo.tally.r1", false},
        {"edge", "brelo.studio.close", "ingest", "brelo.tally.r1", false},
        {"edge", "brelo.keys", "ingest", "brelo.tally.r1", false},
        {"ingest", "brelo.room.r1.ended", "edge", "brelo.room.r1.report", false},
        {"api", "brelo.room.r1.frame", "edge", "brelo.room.r1.renamed", false},
        // An edge may not hear claims (they name accounts).
        {"ingest", "brelo.studio.claim", "edge", "brelo.room.r1.report", false},
        {"edge", "brelo.live.r1", "edge", "brelo.tally.r1", false},
        // What the roles do need.
        {"ingest", "brelo.live.r1", "edge", "brelo.room.r1.report", true},
        {"ingest", "brelo.room.r1.frame", "edge", "brelo.room.r1.report", true},
        {"ingest", "brelo.room.r1.hello", "edge", "brelo.room.r1.report", true},
        {"api", "brelo.room.r1.ended", "edge", "brelo.room.r1.renamed", true},
        {"api", "brelo.studio.close", "ingest", "brelo.keys", true},
        {"edge", "brelo.room.r1.chat", "ingest", "brelo.tally.r1", true},
        {"edge", "brelo.ask.r1", "api-ingest", "brelo.tally.r1", true},
        {"api-ingest", "brelo.studio.claim", "api", "brelo.studio.release", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.publisher + " publishes " + c.subject + " to " + c.listener);
        Client listener(server(), c.listener);
        Client publisher(server(), c.publisher);
        listener.listen(c.subject);
        listener.listen(c.marker);
        // The subscriptions reach the server before anything is sent: round trips of a marker.
        ASSERT_TRUE(testsupport::eventually(
            [&]
            {
                publisher.say(c.marker);
                return listener.hasHeard(c.marker);
            },
            10s, 50ms));
        const auto markers = listener.timesHeard(c.marker);
        publisher.say(c.subject);
        publisher.say(c.marker);
        ASSERT_TRUE(testsupport::eventually([&] { return listener.timesHeard(c.marker) > markers; }, 10s));
        // The server tells the one it refused, asynchronously.
        if (!c.passes)
        {
            EXPECT_TRUE(testsupport::eventually(
                [&] { return publisher.stats().refusedSubjects + listener.stats().refusedSubjects > 0; },
                10s));
        }
        EXPECT_EQ(listener.hasHeard(c.subject), c.passes);
        if (c.passes)
        {
            EXPECT_EQ(publisher.stats().refusedSubjects + listener.stats().refusedSubjects, 0u);
        }
    }
}

TEST(BusRights, NobodyWithoutTheRightCredentialsAndCaGetsIn)
{
    struct Case
    {
        std::string what;
        BusConfig config;
    };
    auto good = Client::config(server(), "edge");
    auto anonymous = good;
    anonymous.user.clear();
    anonymous.password.clear();
    auto wrongPassword = good;
    wrongPassword.password = "k0000wrong";
    auto othersPassword = good;
    othersPassword.password = server().password("api");
    auto otherCa = good;
    otherCa.caFile = server().otherCaFile();
    auto plain = good;
    plain.url = "nats://127.0.0.1:" + std::to_string(server().portNumber());
    plain.caFile.clear();
    for (const auto& c : std::vector<Case>{{"no credentials", anonymous},
                                           {"a wrong password", wrongPassword},
                                           {"another role's password", othersPassword},
                                           {"a CA that did not sign the server", otherCa},
                                           {"no TLS", plain}})
    {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(Client{c.config}, BusRefused);
    }
    EXPECT_NO_THROW(Client{good});
}

TEST(BusRights, ARefusedPortalExitsOneWithOneLineAndNeverThePassword)
{
    const std::string secret = "kSecretThatMustNotShow";
    const auto bus = "--role edge --bus " + server().url() + " --bus-ca " + server().caFile();
    struct Case
    {
        std::string what, environment, args;
    };
    const auto hostPort = server().url().substr(6);
    for (const auto& c : std::vector<Case>{
             {"password from the environment", "BRELO_BUS_PASSWORD=" + secret,
              bus + " --bus-user brelo-edge"},
             {"password inside the URL", "",
              "--role edge --bus tls://brelo-edge:" + secret + "@" + hostPort + " --bus-ca " +
                  server().caFile()},
             {"token", "BRELO_BUS_TOKEN=" + secret, bus},
         })
    {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(runPortal(c.environment, c.args, out), 1) << out;
        EXPECT_EQ(out.find(secret), std::string::npos) << out;
        EXPECT_NE(out.find("refused this process's credentials"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(BusRights, TheNoServerYetWarningAndStartLineHideThePassword)
{
    const std::string secret = "kAnotherSecret";
    testsupport::ServiceProcess portal(server().folder());
    // Nobody listens there: the portal starts and keeps trying.
    const auto port = std::to_string(server().portNumber() + 1 == 0 ? 1 : server().portNumber() + 1);
    portal.start({BRELO_PORTAL_EXE, "--port", "0", "--role", "edge", "--store",
                  "/tmp/brelo-bus-security-" + std::to_string(getpid()) + ".db", "--bus",
                  "nats://brelo-edge:" + secret + "@127.0.0.1:" + port},
                 "brelo-portal listening on");
    ASSERT_TRUE(
        testsupport::eventually([&] { return portal.stderrText().find("started:") != std::string::npos; }));
    portal.stop();
    const auto out = portal.outputs();
    EXPECT_NE(out.find("no server at"), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
}
