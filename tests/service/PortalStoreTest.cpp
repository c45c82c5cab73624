// The real brelo-portal on a real PostgreSQL: shared state between processes, a masked password, and
// what happens when PostgreSQL is missing at the start or goes away while the portal runs.
#include "tests/service/PostgresServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/StudioHello.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>

using namespace portaltest;
using testsupport::readFile;

namespace
{
const auto* const server = &postgres();

struct Run
{
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

Run run(const std::string& command)
{
    Run r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        r.output += buf;
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string withPassword(const std::string& url, const std::string& password)
{
    const auto at = url.find('@');
    return url.substr(0, at) + ":" + password + url.substr(at);
}

// The next binary message, skipping texts; nullopt when none comes in time.
std::optional<std::string> nextFrame(WsClient& ws)
{
    for (int i = 0; i < 20; ++i)
    {
        const auto m = ws.next();
        if (!m)
            return std::nullopt;
        if (m->binary)
            return m->data;
    }
    return std::nullopt;
}

const std::string hello48k = testsupport::studioHello();
} // namespace

// Two api processes on one database: a code asked for at one is accepted at the other, and the rate
// windows are the same for both.
TEST(PortalOnPostgres, ProcessesShareAccountsCodesAndLimits)
{
    ASSERT_FALSE(server->url().empty()) << server->why();
    const auto url = postgres().freshDatabase();
    PortalProcess a({"--dev", "--store", url, "--limit-codes-per-account", "2"});
    PortalProcess b({"--dev", "--store", url, "--limit-codes-per-account", "2"});

    ASSERT_EQ(http(a.port(), "POST", "/api/brelo/login/request", R"({"email":"jo@example.org"})").status,
              200);
    const auto code = lastCode(a.port(), "jo@example.org");
    ASSERT_EQ(code.size(), 8u);
    // The database holds the code's seal (64 hex digits), never the code as mailed.
    const auto stored = run("psql '" + url + "' -Atc 'SELECT code FROM codes'");
    ASSERT_EQ(stored.exitCode, 0) << stored.output;
    EXPECT_EQ(stored.output.size(), 65u) << stored.output;
    EXPECT_EQ(stored.output.find(code), std::string::npos) << stored.output;
    const auto verified = http(b.port(), "POST", "/api/brelo/login/verify",
                               R"({"email":"jo@example.org","code":")" + code + R"(","name":"Mac"})");
    ASSERT_EQ(verified.status, 200) << verified.body;
    const auto key = verified.field("key");

    // The key works at both; a room made at one is known at the other.
    EXPECT_EQ(http(a.port(), "GET", "/api/brelo/projects", "", key).field("email"), "jo@example.org");
    const auto room = createRoom(b.port(), key, "Shared");
    ASSERT_FALSE(room.empty());
    EXPECT_EQ(http(a.port(), "GET", "/l/" + room).status, 200);
    EXPECT_EQ(http(a.port(), "POST", "/api/brelo/rooms/" + room + "/end", "{}", key).status, 200);
    WsClient late(b.port(), "/ingest?room=" + room, key);
    EXPECT_EQ(late.handshakeStatus(), 410);

    // The account's second code request at b fills the window that a's request began.
    EXPECT_EQ(http(b.port(), "POST", "/api/brelo/login/request", R"({"email":"jo@example.org"})").status,
              200);
    const auto third = http(a.port(), "POST", "/api/brelo/login/request", R"({"email":"jo@example.org"})");
    EXPECT_EQ(third.status, 429) << third.body;
    EXPECT_FALSE(third.retryAfter.empty());
}

using testsupport::ScopedEnvironment;

// Settings of this process for the portals it starts meanwhile; the old ones come back after.
class EnvironmentFor
{
public:
    explicit EnvironmentFor(const std::vector<std::pair<std::string, std::string>>& settings)
    {
        for (const auto& [name, value] : settings)
            held.push_back(std::make_unique<ScopedEnvironment>(name.c_str(), value));
    }

private:
    std::vector<std::unique_ptr<ScopedEnvironment>> held;
};

std::string firstLine(const std::string& file)
{
    auto text = readFile(file);
    return text.substr(0, text.find('\n'));
}

// The throwaway server signs in with scram-sha-256: without the password nobody gets in, over TCP or
// its local socket.
TEST(PortalOnPostgres, AClientWithoutThePasswordIsRefused)
{
    ASSERT_FALSE(server->url().empty()) << server->why();
    const auto dir = server->passwordFile().substr(0, server->passwordFile().rfind('/'));
    const auto port = server->url().substr(server->url().rfind(':') + 1, 5);
    for (const auto& host : {std::string("127.0.0.1"), dir})
    {
        const auto r = run("env PGPASSFILE=/nonexistent psql -w -h '" + host + "' -p " +
                           port.substr(0, port.find('/')) + " -U brelo -d brelo -tAc 'SELECT 1'");
        EXPECT_NE(r.exitCode, 0) << host << "\n" << r.output;
        EXPECT_NE(r.output.find("password"), std::string::npos) << r.output;
    }
    const auto wrong = run("env PGPASSFILE=/nonexistent PGPASSWORD=wrong psql -w -h 127.0.0.1 -p " +
                           port.substr(0, port.find('/')) + " -U brelo -d brelo -tAc 'SELECT 1'");
    EXPECT_NE(wrong.output.find("password authentication failed"), std::string::npos) << wrong.output;
}

// The password from a file, the environment or the URL (escaped, of characters that end URL parts)
// signs the portal in, and no form of it reaches the log.
TEST(PortalOnPostgres, ThePasswordComesFromAFileOrTheEnvironmentAndNeverShows)
{
    ASSERT_FALSE(server->url().empty()) << server->why();
    const auto password = firstLine(server->passwordFile());
    ASSERT_FALSE(password.empty());
    struct Case
    {
        std::string what;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> options; // after --store URL
        bool inUrl = false;
    };
    for (const auto& c : std::vector<Case>{
             {"--store-password-file", {}, {"--store-password-file", server->passwordFile()}},
             {"BRELO_STORE_PASSWORD", {{"BRELO_STORE_PASSWORD", password}}, {}},
             {"inside the URL", {}, {}, true},
         })
    {
        SCOPED_TRACE(c.what);
        auto url = postgres().freshDatabase();
        if (c.inUrl)
            url = withPassword(url, password);
        auto env = c.environment;
        // Not libpq's password file: only what the portal is given.
        env.push_back({"PGPASSFILE", "/nonexistent"});
        std::vector<std::string> options = {"--dev", "--store", url};
        options.insert(options.end(), c.options.begin(), c.options.end());
        std::unique_ptr<PortalProcess> portal;
        {
            EnvironmentFor settings(env);
            portal = std::make_unique<PortalProcess>(options);
        }
        const auto key = signIn(portal->port(), "jo@example.org");
        EXPECT_FALSE(createRoom(portal->port(), key).empty());
        const auto log = portal->logText();
        EXPECT_NE(log.find("database postgresql://brelo"), std::string::npos) << log;
        EXPECT_EQ(log.find(password), std::string::npos) << log;
    }
}

TEST(PortalOnPostgres, AMissingStoreStopsTheStartWithOneLine)
{
    const auto dead = withPassword(PostgresServer::deadUrl(), "s3cret-pw");
    struct Case
    {
        std::string environment;
        std::string args;
        int exitCode;
        std::string says;
    };
    const std::string unreachable =
        "cannot open the store: cannot connect to PostgreSQL at postgresql://brelo:***@";
    const std::string both = "--db and --store (or BRELO_DB and BRELO_STORE) both name";
    for (const auto& c : std::vector<Case>{{"", "--store " + dead, 1, unreachable},
                                           {"BRELO_STORE=" + dead, "", 1, unreachable},
                                           {"", "--db /tmp/x.db --store " + dead, 2, both},
                                           {"BRELO_DB=/tmp/x.db", "--store " + dead, 2, both}})
    {
        const auto r = run("env " + c.environment + " " + BRELO_PORTAL_EXE + " --port 0 " + c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("s3cret-pw"), std::string::npos) << r.output;
        // One line: the reason, nothing else.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
}

// Every answer 503 for the database is counted, a WebSocket handshake refused for it too.
TEST(PortalOnPostgres, EveryAnswer503ForTheDatabaseIsCountedRefusedHandshakesToo)
{
    ASSERT_FALSE(server->url().empty()) << server->why();
    PortalProcess portal({"--dev", "--store", postgres().freshDatabase()});
    const auto p = portal.port();
    const auto key = signIn(p, "kim@example.org");
    const auto room = createRoom(p, key);
    const auto before = metric(p, "brelo_database_errors_total");
    ASSERT_GE(before, 0);

    struct Restart
    {
        ~Restart() { postgres().start(); }
    } restart;
    ASSERT_TRUE(postgres().stop());
    WsClient listener(p, "/listen?room=" + room);
    EXPECT_EQ(listener.handshakeStatus(), 503);
    WsClient studio(p, "/ingest?room=" + room, key);
    EXPECT_EQ(studio.handshakeStatus(), 503);
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", key).status, 503);
    EXPECT_EQ(metric(p, "brelo_database_errors_total"), before + 3) << portal.logText();
    EXPECT_NE(portal.logText().find("error: database: /listen handshake: "), std::string::npos)
        << portal.logText();
}

// PostgreSQL stops under a running portal: requests that need it answer 503, /healthz 503, and the
// stream (with a chat line that cannot be kept) goes on; when it is back the portal recovers by itself.
TEST(PortalOnPostgres, AnOutageAnswers503WhileTheStreamGoesOnAndHealsItself)
{
    ASSERT_FALSE(server->url().empty()) << server->why();
    PortalProcess portal({"--dev", "--store", postgres().freshDatabase()});
    const auto p = portal.port();
    const auto key = signIn(p, "jo@example.org");
    const auto room = createRoom(p, key);
    WsClient studio(p, "/ingest?room=" + room, key);
    ASSERT_EQ(studio.handshakeStatus(), 101);
    studio.sendText(hello48k);
    WsClient listener(p, "/listen?room=" + room);
    ASSERT_EQ(listener.handshakeStatus(), 101);
    studio.sendBinary(flacFrame(1));
    ASSERT_TRUE(nextFrame(listener));
    ASSERT_EQ(http(p, "GET", "/healthz").status, 200);

    // Whatever happens below, the server is back for the tests after this one.
    struct Restart
    {
        ~Restart() { postgres().start(); }
    } restart;
    ASSERT_TRUE(postgres().stop());

    EXPECT_EQ(http(p, "GET", "/healthz").status, 503);
    const auto refused = http(p, "POST", "/api/brelo/rooms", R"({"name":"During"})", key);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_FALSE(refused.retryAfter.empty());
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", key).status, 503);

    // The studio's chat line cannot be stored; its next frames still reach the listener.
    studio.sendText(R"({"type":"chat","text":"during the outage"})");
    for (std::uint32_t seq = 2; seq < 5; ++seq)
    {
        studio.sendBinary(flacFrame(seq));
        const auto frame = nextFrame(listener);
        ASSERT_TRUE(frame) << "frame " << seq;
        EXPECT_EQ(*frame, flacFrame(seq));
    }
    listener.sendText(R"({"type":"chat","name":"Guest","text":"me too"})");
    studio.sendBinary(flacFrame(5));
    EXPECT_TRUE(nextFrame(listener));

    ASSERT_TRUE(postgres().start());
    // Reconnects are tried at most once a second.
    EXPECT_TRUE(testsupport::eventually([&] { return http(p, "GET", "/healthz").status == 200; }));
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms", R"({"name":"After"})", key).status, 200);
    studio.sendBinary(flacFrame(6));
    EXPECT_TRUE(nextFrame(listener));
    EXPECT_NE(portal.logText().find("error: database: studio message in room " + room), std::string::npos)
        << portal.logText();
}
