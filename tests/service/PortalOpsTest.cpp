// The portal as an operator runs it: configuration, log, metrics, limits, database trouble, mail queue,
// retention, backup, stop and crash. Real processes throughout (portal, SMTP server, promtool, SQLite).
#include "tests/support/Eventually.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/StudioHello.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace portaltest;
using testsupport::ScopedEnvironment;
using testsupport::ScratchFolder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
const std::string hello48k = testsupport::studioHello();

// Outcome of a shell command. The status stays -1 when the command could not be started or its
// shell did not exit normally, so it can't be mistaken for the 0 or 2 the tests expect.
struct Run
{
    int status = -1;
    std::string output;
};

// Hands the command to a shell, so callers may put variable assignments in front or use pipes and
// redirections. It blocks until the command closes its output and ends. The appended redirection
// applies to the last command of a pipeline, which is why a caller silences an earlier one itself.
Run run(const std::string& command)
{
    Run r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    std::array<char, 512> buf{};
    // fgets returns at most 511 characters at a time. A longer line arrives in pieces, and
    // appending them restores it with its newline, which the test of the one-line messages counts.
    while (std::fgets(buf.data(), buf.size(), p))
        r.output += buf.data();
    // pclose returns a wait status, not an exit code: an exit with 2 is stored there in encoded
    // form, so it has to be unpacked before a test can compare it.
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Waiting for a state, not for a time; these tests give each state 30 s unless they say otherwise.
template <typename F> bool eventually(F condition, std::chrono::milliseconds bound = 30s)
{
    return testsupport::eventually(condition, bound);
}

// One sample of /metrics ("name" or "name{labels}"), or -1 when absent.
std::string verifyBody(const std::string& email, const std::string& code)
{
    return R"({"email":")" + email + R"(","code":")" + code + R"(","name":"Studio Mac"})";
}

// Joined without escaping, like verifyBody.
std::string requestBody(const std::string& email)
{
    return R"({"email":")" + email + R"("})";
}

std::string wrongCode(const std::string& code)
{
    std::string w = code;
    w[0] = w[0] == '9' ? '0' : static_cast<char>(w[0] + 1);
    return w;
}
} // namespace

TEST(PortalOps, BadValuesStopTheStartWithOneLineNamingTheOption)
{
    struct Case
    {
        std::string command;
        std::string names;
    };
    const std::string exe = BRELO_PORTAL_EXE;
    // Two certificates with their keys, and a file that holds no PEM at all.
    const ScratchFolder tmp("brelo-ops-test");
    for (const char* name : {"a", "b"})
    {
        const auto made =
            run(std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=") + name +
                " -keyout " + tmp.path() + "/" + name + ".key -out " + tmp.path() + "/" + name + ".crt");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    std::ofstream(tmp.path() + "/notes.txt") << "not a certificate\n";
    const std::string mailFrom = " --smtp-from portal@example.org";
    const std::vector<Case> cases = {
        {exe + " --smtp-url http://mail.example.org" + mailFrom,
         "--smtp-url http://mail.example.org: needs smtps://HOST[:PORT] or smtp://HOST[:PORT]"},
        {"BRELO_SMTP_URL=smtps:/mail.example.org BRELO_SMTP_FROM=portal@example.org " + exe,
         "BRELO_SMTP_URL=smtps:/mail.example.org: needs smtps://HOST[:PORT]"},
        {exe + " --smtp-url smtps://mail.example.org:0" + mailFrom,
         "--smtp-url smtps://mail.example.org:0: needs a port from 1 to 65535"},
        {exe + " --smtp-url smtp://" + mailFrom, "--smtp-url smtp://: needs smtps://HOST[:PORT]"},
        {exe + " --smtp-url smtps://mail.example.org", "--smtp-url and --smtp-from go together"},
        {exe + " --smtp-from portal", "--smtp-from portal: needs an e-mail address"},
        {exe + " --smtp-ca " + tmp.path() + "/none.pem",
         "--smtp-ca " + tmp.path() + "/none.pem: cannot read that file"},
        {exe + " --public-url portal.example.org",
         "--public-url portal.example.org: needs http://HOST[:PORT] or https://HOST[:PORT]"},
        {"BRELO_PUBLIC_URL=https:// " + exe, "BRELO_PUBLIC_URL=https://: needs http://HOST"},
        {exe + " --public-url 'https://portal.example.org/?x=1'",
         "--public-url https://portal.example.org/?x=1: needs"},
        {exe + " --tls-cert " + tmp.path() + "/none.crt --tls-key " + tmp.path() + "/a.key",
         "--tls-cert " + tmp.path() + "/none.crt: cannot read that file"},
        {exe + " --tls-cert " + tmp.path() + "/notes.txt --tls-key " + tmp.path() + "/a.key",
         "--tls-cert " + tmp.path() + "/notes.txt: no certificate chain in PEM form"},
        {exe + " --tls-cert " + tmp.path() + "/a.crt --tls-key " + tmp.path() + "/notes.txt",
         "--tls-key " + tmp.path() + "/notes.txt: no private key in PEM form"},
        {exe + " --tls-cert " + tmp.path() + "/a.crt --tls-key " + tmp.path() + "/b.key",
         "--tls-key " + tmp.path() + "/b.key does not belong to the certificate in --tls-cert " + tmp.path() +
             "/a.crt"},
        {exe + " --port 70000", "--port 70000: needs a whole number from 0 to 65535"},
        {"BRELO_PORT=http " + exe, "BRELO_PORT=http: needs a whole number"},
        {"BRELO_LOG_LEVEL=loud " + exe, "BRELO_LOG_LEVEL=loud: needs debug, info, warning or error"},
        {exe + " --metrics-allow 10.0.0.0/33", "--metrics-allow 10.0.0.0/33: needs networks"},
        {"BRELO_METRICS_ALLOW='10.0.0.0/8 nonsense' " + exe,
         "BRELO_METRICS_ALLOW=10.0.0.0/8 nonsense: needs"},
        {exe + " --limit-codes-total 0", "--limit-codes-total 0: needs a whole number from 1"},
        {"BRELO_DEV=maybe " + exe, "BRELO_DEV=maybe: needs 1, true"},
        {exe + " --smtp-password-file /nonexistent/pw", "--smtp-password-file /nonexistent/pw: cannot read"},
        {exe + " --room-idle-hours", "--room-idle-hours needs a value"},
        {exe + " --no-such-thing", "unknown option --no-such-thing"},
    };
    for (const auto& c : cases)
    {
        const auto r = run(c.command);
        EXPECT_EQ(r.status, 2) << c.command << "\n" << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_NE(r.output.find(c.names), std::string::npos) << c.command << "\n" << r.output;
    }
    // A password written into the mail server's URL is refused without being shown.
    const auto secret = run(exe + " --smtp-url smtps://portal:hunter2@mail.example.org" + mailFrom);
    EXPECT_EQ(secret.status, 2);
    EXPECT_NE(secret.output.find("--smtp-url smtps://portal:***@mail.example.org: takes no user"),
              std::string::npos)
        << secret.output;
    EXPECT_EQ(secret.output.find("hunter2"), std::string::npos) << secret.output;
    // The command line wins over a bad variable of the same option.
    const auto wins = run("BRELO_PORT=http " + exe + " --port 0 --help");
    EXPECT_EQ(wins.status, 0) << wins.output;
    // Good values of the same options pass (--help ends the start after the checks).
    for (const auto& good : std::vector<std::string>{
             " --public-url https://portal.example.org/ --smtp-url smtps://mail.example.org",
             " --public-url http://127.0.0.1:8080/radio --smtp-url smtp://[::1]:25",
             " --smtp-url smtp://localhost/ --tls-cert " + tmp.path() + "/a.crt --tls-key " + tmp.path() +
                 "/a.key"})
    {
        const auto r = run(exe + good + mailFrom + " --help");
        EXPECT_EQ(r.status, 0) << good << "\n" << r.output;
    }
}

TEST(PortalOps, HelpListsEveryOptionWithItsVariable)
{
    const auto r = run(std::string(BRELO_PORTAL_EXE) + " --help");
    ASSERT_EQ(r.status, 0);
    // Group 1 is the option name, group 2 its placeholder, group 4 the variable, and group 5 the
    // "=1" shown for a switch. A line like "  --port N  [BRELO_PORT]" gives "port" and
    // "BRELO_PORT". The whole line must match, so explanatory text is skipped.
    const std::regex optionLine(R"(^  --([a-z-]+)( [A-Z]+)?(  \[(BRELO_[A-Z_]+)(=1)?\])?$)");
    std::set<std::string> seen;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
    {
        std::smatch m;
        if (!std::regex_match(line, m, optionLine))
            continue;
        seen.insert(m[1]);
        // The variable name follows from the option by rule: "db-busy-ms" gives BRELO_DB_BUSY_MS.
        // Help that shows another spelling fails.
        std::string var = "BRELO_";
        for (const char c : std::string(m[1]))
            var += c == '-' ? '_' : static_cast<char>(std::toupper(c));
        // These two are one-time actions, so no variable is demanded for them. For the others a
        // missing variable leaves group 4 empty, which differs from the derived name and fails.
        if (m[1] != "backup" && m[1] != "help")
        {
            EXPECT_EQ(m[4], var) << line;
        }
    }
    // Lines that don't fit the pattern were skipped without an error, so this list is what catches
    // an option that is missing from the help or printed in another form. A new option has to be
    // added here to be covered.
    for (const char* o : {"port",
                          "bind",
                          "tls-cert",
                          "tls-key",
                          "public-url",
                          "store",
                          "db",
                          "db-busy-ms",
                          "page-dir",
                          "dev",
                          "allow",
                          "log-level",
                          "metrics-allow",
                          "smtp-url",
                          "smtp-from",
                          "smtp-ca",
                          "smtp-user",
                          "smtp-password-file",
                          "mail-queue",
                          "limit-codes-per-address",
                          "limit-codes-per-account",
                          "limit-codes-per-client",
                          "limit-codes-total",
                          "limit-wrong-codes",
                          "limit-rooms-per-account",
                          "room-idle-hours",
                          "purge-days",
                          "key-unused-days",
                          "backup",
                          "help"})
        EXPECT_TRUE(seen.count(o)) << "--" << o << " missing from\n" << r.output;
}

TEST(PortalOps, EnvironmentConfiguresTheServiceAndTheCommandLineWins)
{
    // The portal reads its environment when it starts; the variables go with this block, also when
    // the start fails.
    auto portal = []
    {
        const ScopedEnvironment codes("BRELO_LIMIT_CODES_PER_ADDRESS", "1");
        const ScopedEnvironment rooms("BRELO_LIMIT_ROOMS_PER_ACCOUNT", "1");
        return std::make_unique<PortalProcess>(
            std::vector<std::string>{"--dev", "--limit-rooms-per-account", "2"});
    }();
    const auto p = portal->port();
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("env@example.org")).status, 200);
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("env@example.org")).status, 429);
    const auto key = signIn(p, "cli@example.org");
    createRoom(p, key, "One");
    EXPECT_NO_THROW(createRoom(p, key, "Two"));
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms", R"({"name":"Three"})", key).status, 429);
}

TEST(PortalOps, LogShowsRequestsAndSocketsButNeverACodeOrKey)
{
    PortalProcess portal;
    const auto p = portal.port();
    // The wrong code is tried before the right one, so the log gets both a refused and a
    // successful sign-in. Both the code and the key have then passed through the portal and could
    // have leaked.
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("log@example.org")).status, 200);
    const auto code = lastCode(p, "log@example.org");
    ASSERT_EQ(
        http(p, "POST", "/api/brelo/login/verify", verifyBody("log@example.org", wrongCode(code))).status,
        401);
    const auto verified = http(p, "POST", "/api/brelo/login/verify", verifyBody("log@example.org", code));
    ASSERT_EQ(verified.status, 200);
    const auto key = verified.field("key");
    const auto room = createRoom(p, key);
    // A secret in a query string must not reach the log either.
    http(p, "GET", "/api/brelo/projects?token=" + key, "", key);
    {
        WsClient studio(p, "/ingest?room=" + room, key);
        ASSERT_EQ(studio.handshakeStatus(), 101);
        studio.sendText(hello48k);
        WsClient listener(p, "/listen?room=" + room);
        ASSERT_EQ(listener.handshakeStatus(), 101);
        // The handshake alone doesn't prove that the listener is registered in its room. Waiting
        // for the gauge settles that before the chat and the frames are sent.
        ASSERT_TRUE(eventually([&] { return metric(p, "brelo_listeners{track=\"flac\"}") == 1; }));
        studio.sendText(R"({"type":"chat","text":"on air"})");
        for (std::uint32_t seq = 0; seq < 5; ++seq)
            studio.sendBinary(flacFrame(seq));
        ASSERT_TRUE(eventually([&] { return metric(p, "brelo_frames_relayed_total") == 5; }));
    }
    // The sockets close when the block above ends, but the portal notices this a little later.
    // Without the wait, the stop could come before the sockets' ordinary closing.
    ASSERT_TRUE(eventually([&] { return metric(p, "brelo_studios_connected") == 0; }));
    // The log is read after the process has ended, so that it includes the final "stopped" line.
    ASSERT_TRUE(portal.stop());
    const auto log = portal.logText();
    EXPECT_EQ(log.find(code), std::string::npos) << "the code is in the log";
    EXPECT_EQ(log.find(key), std::string::npos) << "the key is in the log";
    EXPECT_EQ(log.find("Bearer"), std::string::npos);
    // Regular expressions for whole lines, hence the escaped dots in the addresses. The projects
    // line has the status directly after the path, which shows that the query string with the key
    // was left out.
    const std::vector<std::string> expected = {
        R"(info: started: listening on http://127\.0\.0\.1:\d+, database .*, no mail server)",
        R"(info: http POST /api/brelo/login/request 200 [0-9.]+ms 127\.0\.0\.1)",
        R"(info: http POST /api/brelo/login/verify 401 [0-9.]+ms 127\.0\.0\.1)",
        R"(info: http GET /api/brelo/projects 200 [0-9.]+ms 127\.0\.0\.1)",
        R"(info: http GET /listen 101 [0-9.]+ms 127\.0\.0\.1)",
        "info: ws open studio room=" + room + R"( client=127\.0\.0\.1)",
        "info: ws open listener room=" + room + R"( client=127\.0\.0\.1)",
        "info: ws close (studio|listener) room=" + room + R"( code=\d+)",
        "info: stopping on SIGTERM",
        "info: stopped",
    };
    // The added line boundaries force a pattern to cover a complete line, so extra text before or
    // after it fails. The order of the lines is not checked.
    for (const auto& e : expected)
        EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + e + "(\n|$)"))) << e << "\n" << log;
}

TEST(PortalOps, MetricsPassPromtoolAndCountWhatHappened)
{
    PortalProcess portal;
    const auto p = portal.port();
    const auto key = signIn(p, "metrics@example.org");
    const auto room = createRoom(p, key);
    EXPECT_EQ(http(p, "GET", "/healthz").status, 200);
    {
        WsClient studio(p, "/ingest?room=" + room, key);
        studio.sendText(hello48k);
        WsClient flac(p, "/listen?room=" + room);
        WsClient opus(p, "/listen?room=" + room);
        opus.sendText(R"({"type":"track","track":"opus"})");
        ASSERT_TRUE(eventually([&] { return metric(p, "brelo_listeners{track=\"opus\"}") == 1; }));
        EXPECT_EQ(metric(p, "brelo_listeners{track=\"flac\"}"), 1);
        EXPECT_EQ(metric(p, "brelo_rooms_live"), 1);
        EXPECT_EQ(metric(p, "brelo_studios_connected"), 1);
        const auto frame = flacFrame(1);
        studio.sendBinary(frame);
        studio.sendBinary("not a frame");
        ASSERT_TRUE(eventually([&] { return metric(p, "brelo_frames_malformed_total") == 1; }));
        EXPECT_EQ(metric(p, "brelo_frames_relayed_total"), 1);
        EXPECT_EQ(metric(p, "brelo_bytes_relayed_total"), static_cast<double>(frame.size()));
    }
    EXPECT_EQ(metric(p, "brelo_code_requests_total{result=\"sent\"}"), 1);
    EXPECT_EQ(metric(p, "brelo_sign_ins_total{result=\"ok\"}"), 1);
    EXPECT_GT(metric(p, "process_start_time_seconds"), 1.7e9);

    const ScratchFolder tmp("brelo-ops-test");
    const auto file = tmp.path() + "/metrics.txt";
    std::ofstream(file) << http(p, "GET", "/metrics").body;
    const auto check = run("promtool check metrics < " + file);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "");
}

TEST(PortalOps, EveryLimitRefusesWith429AndRetryAfterAndIsCounted)
{
    // One limit under test: its label in the refusal counter, the options that make it small, and
    // the requests that reach it.
    struct Case
    {
        std::string limit;
        std::vector<std::string> options;
        // Makes the allowed requests and returns the one that must be refused.
        std::function<HttpResult(unsigned short)> exceed;
    };
    auto request = [](unsigned short p, const std::string& email)
    { return http(p, "POST", "/api/brelo/login/request", requestBody(email)); };
    // A case has to reach its own limit before another one answers. The account case therefore
    // raises the limit per address to 10, so that 3 per account is met first; the client and total
    // cases use a new address for each request. The counter checked at the end tells which limit
    // really refused.
    const std::vector<Case> cases = {
        {"code_per_address",
         {"--limit-codes-per-address", "2"},
         [&](unsigned short p)
         {
             for (int i = 0; i < 2; ++i)
                 EXPECT_EQ(request(p, "a@example.org").status, 200);
             EXPECT_EQ(request(p, "b@example.org").status, 200); // other addresses go on
             return request(p, "a@example.org");
         }},
        {"code_per_account",
         {"--limit-codes-per-address", "10", "--limit-codes-per-account", "3"},
         [&](unsigned short p)
         {
             for (int i = 0; i < 3; ++i)
                 EXPECT_EQ(request(p, "a@example.org").status, 200);
             return request(p, "a@example.org");
         }},
        {"code_per_client",
         {"--limit-codes-per-client", "3"},
         [&](unsigned short p)
         {
             for (int i = 0; i < 3; ++i)
                 EXPECT_EQ(request(p, "c" + std::to_string(i) + "@example.org").status, 200);
             return request(p, "new@example.org");
         }},
        {"code_total",
         {"--limit-codes-total", "3"},
         [&](unsigned short p)
         {
             for (int i = 0; i < 3; ++i)
                 EXPECT_EQ(request(p, "t" + std::to_string(i) + "@example.org").status, 200);
             return request(p, "new@example.org");
         }},
        {"wrong_code_per_client",
         {"--limit-wrong-codes", "2"},
         [&](unsigned short p)
         {
             EXPECT_EQ(request(p, "w@example.org").status, 200);
             const auto code = lastCode(p, "w@example.org");
             for (int i = 0; i < 2; ++i)
                 EXPECT_EQ(
                     http(p, "POST", "/api/brelo/login/verify", verifyBody("w@example.org", wrongCode(code)))
                         .status,
                     401);
             // The correct code is sent here. A refusal after two wrong tries therefore comes from
             // the limit on the client and not from the code itself.
             return http(p, "POST", "/api/brelo/login/verify", verifyBody("w@example.org", code));
         }},
        {"wrong_code",
         {},
         [&](unsigned short p)
         {
             EXPECT_EQ(request(p, "x@example.org").status, 200);
             const auto code = lastCode(p, "x@example.org");
             // No option is given, so this relies on the built-in bound: five wrong tries are
             // answered with 401, and after them even the correct code gets 429.
             for (int i = 0; i < 5; ++i)
                 EXPECT_EQ(
                     http(p, "POST", "/api/brelo/login/verify", verifyBody("x@example.org", wrongCode(code)))
                         .status,
                     401);
             return http(p, "POST", "/api/brelo/login/verify", verifyBody("x@example.org", code));
         }},
        {"rooms_per_account",
         {"--limit-rooms-per-account", "2"},
         [&](unsigned short p)
         {
             const auto key = signIn(p, "r@example.org");
             createRoom(p, key, "One");
             createRoom(p, key, "Two");
             return http(p, "POST", "/api/brelo/rooms", R"({"name":"Three"})", key);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.limit);
        std::vector<std::string> options = {"--dev"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        // A new portal for each case starts with empty counters, so the requests of one case can't
        // use up the limits of the next.
        PortalProcess portal(options);
        const auto p = portal.port();
        const std::string counter = "brelo_limit_refusals_total{limit=\"" + c.limit + "\"}";
        // Requires the counter to be present at 0 from the start, as an absent sample would read
        // as -1.
        EXPECT_EQ(metric(p, counter), 0);
        const auto refused = c.exceed(p);
        EXPECT_EQ(refused.status, 429) << refused.body;
        if (c.limit != "wrong_code") // a code spent by wrong tries is over: a new one is the way on
        {
            EXPECT_FALSE(refused.retryAfter.empty());
            // atoi gives 0 for text that doesn't start with a number, so a date in this header
            // would fail: it has to be a positive number of seconds.
            EXPECT_GT(std::atoi(refused.retryAfter.c_str()), 0) << refused.retryAfter;
        }
        EXPECT_EQ(metric(p, counter), 1);
    }
}

TEST(PortalOps, LoginRequestsTakeJsonOnly)
{
    PortalProcess portal;
    const auto p = portal.port();
    for (const char* path : {"/api/brelo/login/request", "/api/brelo/login/verify"})
        for (const std::string type :
             {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data", ""})
            EXPECT_EQ(http(p, "POST", path, requestBody("j@example.org"), "", type).status, 415)
                << path << " " << type;
    // The refused requests must have had no effect: no code was created for the address.
    EXPECT_EQ(lastCode(p, "j@example.org"), "");
    // Media types are compared without regard to case and may carry parameters, so this spelling
    // has to be accepted like the plain one.
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("j@example.org"), "",
                   "Application/JSON; charset=utf-8")
                  .status,
              200);
}

TEST(PortalOps, ALockedDatabaseFailsOneRequestWith503AndTheServiceGoesOn)
{
    PortalProcess portal({"--dev", "--db-busy-ms", "100"});
    const auto p = portal.port();
    const auto key = signIn(p, "lock@example.org");
    const auto room = createRoom(p, key);
    WsClient studio(p, "/ingest?room=" + room, key);
    studio.sendText(hello48k);
    WsClient listener(p, "/listen?room=" + room);
    ASSERT_EQ(listener.handshakeStatus(), 101);

    // Another process takes the write lock and holds it until SIGTERM tells it to let go.
    const ScratchFolder tmp("brelo-ops-test");
    const auto script = tmp.path() + "/hold.py";
    std::ofstream(script) << "import signal, sqlite3, sys\n"
                             "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
                             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                             "c.execute('BEGIN IMMEDIATE')\n"
                             "print('locked', flush=True)\n"
                             "signal.sigwait({signal.SIGTERM})\n"
                             "c.execute('ROLLBACK')\n";
    testsupport::ServiceProcess holder(tmp.path());
    holder.start({"/usr/bin/python3", script, portal.dbPath()}, "locked");

    const auto refused = http(p, "POST", "/api/brelo/rooms", R"({"name":"Blocked"})", key);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_FALSE(refused.retryAfter.empty());
    // The stream goes on meanwhile.
    studio.sendBinary(flacFrame(1));
    bool gotFrame = false;
    while (!gotFrame)
    {
        const auto m = listener.next();
        if (!m)
            break;
        gotFrame = m->binary;
    }
    EXPECT_TRUE(gotFrame);

    ASSERT_TRUE(holder.stop()) << "the lock was not let go cleanly\n" << holder.outputs();
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms", R"({"name":"Free"})", key).status, 200);
    EXPECT_EQ(metric(p, "brelo_database_errors_total"), 1);
    EXPECT_NE(portal.logText().find("error: database: POST /api/brelo/rooms: "), std::string::npos)
        << portal.logText();
}

TEST(PortalOps, StopClosesSocketsWith1001AndARestartKeepsEverything)
{
    PortalProcess portal;
    auto p = portal.port();
    const auto key = signIn(p, "stop@example.org");
    const auto room = createRoom(p, key);
    {
        WsClient studio(p, "/ingest?room=" + room, key);
        studio.sendText(hello48k);
        WsClient listener(p, "/listen?room=" + room);
        ASSERT_TRUE(eventually([&] { return metric(p, "brelo_listeners{track=\"flac\"}") == 1; }));
        ::kill(portal.processId(), SIGTERM);
        // The signal was sent directly rather than through stop(), so the test can first read how
        // both sockets are closed. The later stop() then confirms that the process ended properly.
        const auto s = studio.waitClosed(5000ms);
        const auto l = listener.waitClosed(5000ms);
        ASSERT_TRUE(s && l);
        // The first value is the WebSocket close code; 1001 means "going away", which tells a
        // client that the server is leaving and not that its own connection was at fault.
        EXPECT_EQ(s->first, 1001);
        EXPECT_EQ(l->first, 1001);
        EXPECT_TRUE(portal.stop());
    }
    portal.restart();
    // The port is read again because the restarted process need not have the same one.
    p = portal.port();
    // The key from before the stop is still accepted, so it was read back from the database and
    // was not held in memory alone.
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", key).status, 200);
    WsClient again(p, "/ingest?room=" + room, key);
    EXPECT_EQ(again.handshakeStatus(), 101);
    again.sendText(hello48k);
    WsClient listener(p, "/listen?room=" + room);
    // The listener hears the studio's hello (at once, or relayed when it arrives): on air in the same room.
    bool heard = false;
    while (!heard)
    {
        const auto m = listener.next();
        if (!m)
            break;
        heard = m->data == hello48k;
    }
    EXPECT_TRUE(heard);
}

TEST(PortalOps, ACrashDuringABroadcastLosesNothing)
{
    PortalProcess portal;
    auto p = portal.port();
    const auto key = signIn(p, "crash@example.org");
    const auto room = createRoom(p, key, "Crash show");
    {
        WsClient studio(p, "/ingest?room=" + room, key);
        studio.sendText(hello48k);
        WsClient listener(p, "/listen?room=" + room);
        listener.sendText(R"({"type":"chat","name":"Ann","text":"still here"})");
        // Seeing the chat arrive at the studio proves that the portal handled it. Without this
        // wait the crash could come before the message, and its absence later would say nothing.
        ASSERT_TRUE(studio.nextOfType("chat").has_value());
        for (std::uint32_t seq = 0; seq < 50; ++seq)
            studio.sendBinary(flacFrame(seq));
        // The crash happens inside the block, while both sockets are open and frames may still be
        // in flight.
        ASSERT_TRUE(portal.crash());
    }
    // The file is examined before the portal starts again, so the result shows the state the crash
    // left behind, after SQLite's own recovery on opening, and not something the portal put in
    // order.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(portal.dbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    // The integrity check returns a single row with "ok" when it finds nothing; otherwise its rows
    // describe the damage.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "ok");
    // The statement has to be finalized first, because sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);

    portal.restart();
    p = portal.port();
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", key).status, 200);
    WsClient studio(p, "/ingest?room=" + room, key);
    EXPECT_EQ(studio.handshakeStatus(), 101);
    // A studio receives the earlier chat when it connects, so finding the text here shows that the
    // message was stored before the crash.
    const auto history = studio.nextOfType("history");
    ASSERT_TRUE(history.has_value());
    EXPECT_NE(history->find("still here"), std::string::npos);
}

TEST(PortalOps, AbandonedRoomsEndOldOnesArePurgedAndUnusedKeysStopWorking)
{
    PortalProcess portal(
        {"--dev", "--room-idle-hours", "12", "--purge-days", "30", "--key-unused-days", "400"});
    const auto p = portal.port();
    const auto key = signIn(p, "old@example.org");
    const auto abandoned = createRoom(p, key, "Abandoned");
    const auto live = createRoom(p, key, "Live");
    WsClient listener(p, "/listen?room=" + abandoned);
    ASSERT_EQ(listener.handshakeStatus(), 101);
    {
        // The studio leaves after a while; another stays on air.
        WsClient studio(p, "/ingest?room=" + abandoned, key);
        ASSERT_EQ(studio.handshakeStatus(), 101);
    }
    // A second key for the same account. From here on the first key is not used until the last
    // check, while this one is used again and again, so the two age differently.
    const auto laptop = signIn(p, "old@example.org", "Laptop");
    WsClient onAir(p, "/ingest?room=" + live, laptop);
    ASSERT_EQ(onAir.handshakeStatus(), 101);
    // Moves the portal's clock forward instead of waiting, and returns the status so that a
    // refused change stops the test at that step.
    auto advance = [&](std::int64_t ms)
    { return http(p, "POST", "/dev/clock", R"({"advanceMs":)" + std::to_string(ms) + "}").status; };
    // Milliseconds in 64 bits: the 371 days used below are 32,054,400,000 ms, far beyond a 32-bit
    // integer.
    constexpr std::int64_t hour = 3600 * 1000, day = 24 * hour;

    // 11 hours is below the idle limit of 12, so the room is still open; the next hour reaches it.
    // The listener who stays connected does not keep the room alive: what counts is the absent
    // studio.
    ASSERT_EQ(advance(11 * hour), 200);
    EXPECT_EQ(http(p, "GET", "/l/" + abandoned).status, 200);
    ASSERT_EQ(advance(1 * hour), 200);
    EXPECT_TRUE(listener.nextOfType("ended").has_value());
    // The room with its studio attached stays open.
    EXPECT_EQ(
        http(p, "POST", "/api/brelo/rooms/" + live + "/name", R"({"name":"Still live"})", laptop).status,
        200);

    // Ended rooms go after 30 days; the key in use stays, the one unused for 400 days stops working.
    ASSERT_EQ(advance(30 * day + hour), 200);
    EXPECT_EQ(http(p, "GET", "/l/" + abandoned).status, 404);
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", laptop).status, 200);
    // The laptop key was used just before this step, so it has been idle for 371 days. The first
    // key was last used at the start: 12 hours, 30 days and 1 hour, then 371 days make 401 days
    // and 13 hours, which is over the limit of 400.
    ASSERT_EQ(advance(371 * day), 200);
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", laptop).status, 200);
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", key).status, 401);
}

TEST(PortalOps, BackupIsAConsistentCopyTakenWhileTheServiceRuns)
{
    PortalProcess portal;
    const auto p = portal.port();
    const auto key = signIn(p, "backup@example.org");
    const auto room = createRoom(p, key, "Kept");
    const ScratchFolder tmp("brelo-ops-test");
    const auto copy = tmp.path() + "/copy.db";
    const auto r = run(std::string(BRELO_PORTAL_EXE) + " --db " + portal.dbPath() + " --backup " + copy);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", key).status, 200); // the service is untouched

    PortalProcess restored({"--dev", "--db", copy});
    EXPECT_EQ(http(restored.port(), "GET", "/api/brelo/projects", "", key).status, 200);
    EXPECT_EQ(http(restored.port(), "GET", "/l/" + room).status, 200);
}

TEST(PortalOps, TheServiceUnitVerifiesAndStaysHardened)
{
    const ScratchFolder tmp("brelo-ops-test");
    std::ifstream in(std::string(BRELO_SOURCE_DIR) + "/deploy/brelo-portal.service");
    ASSERT_TRUE(in);
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked against the binary of this build, where the package puts /usr/bin/brelo-portal.
    const std::string installed = "ExecStart=/usr/bin/brelo-portal";
    ASSERT_NE(unit.find(installed), std::string::npos);
    unit.replace(unit.find(installed), installed.size(), std::string("ExecStart=") + BRELO_PORTAL_EXE);
    const auto file = tmp.path() + "/brelo-portal.service";
    std::ofstream(file) << unit;
    const auto verify = run("systemd-analyze verify " + file);
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
    // The exposure score is 0-10 shown, 0-100 for the threshold: stay at "OK" (below 2.0).
    const auto security = run("systemd-analyze security --offline=true --threshold=20 " + file);
    EXPECT_EQ(security.status, 0) << security.output;
    EXPECT_NE(security.output.find("Overall exposure level for brelo-portal.service: 1."), std::string::npos)
        << security.output;
}

TEST(PortalOps, TheExampleSettingsServeLoopbackHttpBehindTheProxyAndLinkToThePublicOrigin)
{
    const std::string file = std::string(BRELO_SOURCE_DIR) + "/deploy/brelo-portal.env";
    // Read as the shell reads it (systemd's EnvironmentFile takes the same simple lines): every value passes.
    const auto checked = run("set -a && . " + file + " && " + BRELO_PORTAL_EXE + " --help");
    EXPECT_EQ(checked.status, 0) << checked.output;

    // Its active lines as options, but for the port (a free one here) and the mail server (elsewhere).
    std::ifstream in(file);
    ASSERT_TRUE(in);
    std::vector<std::string> options = {"--dev"};
    std::string publicUrl;
    for (std::string line; std::getline(in, line);)
    {
        const auto eq = line.find('=');
        if (!line.starts_with("BRELO_") || eq == std::string::npos)
            continue;
        std::string name = line.substr(6, eq - 6);
        const auto value = line.substr(eq + 1);
        if (name == "PUBLIC_URL")
            publicUrl = value;
        if (name == "PORT" || name.starts_with("SMTP_"))
            continue;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
        options.insert(options.end(), {"--" + name, value});
    }
    ASSERT_TRUE(publicUrl.starts_with("https://")) << publicUrl;
    PortalProcess portal(options);
    // Plain http on loopback for the proxy in front, which serves the https origin the links name.
    EXPECT_TRUE(portal.origin().starts_with("http://127.0.0.1:")) << portal.origin();
    const auto key = signIn(portal.port(), "example@example.org");
    const auto room = http(portal.port(), "POST", "/api/brelo/rooms", R"({"name":"Example"})", key);
    ASSERT_EQ(room.status, 200) << room.body;
    EXPECT_TRUE(room.field("url").starts_with(publicUrl + "/l/")) << room.body;
    // The proxy is trusted to name the client, so per-client limits and the log see the listener.
    const auto viaProxy = run("curl -s -o /dev/null -H 'X-Forwarded-For: 203.0.113.7' http://127.0.0.1:" +
                              std::to_string(portal.port()) + "/l/" + room.field("id"));
    ASSERT_EQ(viaProxy.status, 0) << viaProxy.output;
    EXPECT_TRUE(eventually(
        [&] { return portal.logText().find("/l/" + room.field("id") + " 200") != std::string::npos; }));
    EXPECT_NE(portal.logText().find(" 203.0.113.7"), std::string::npos) << portal.logText();
}

namespace
{
// The test SMTP server (aiosmtpd) in one of its modes, with a certificate of its own: STARTTLS required,
// or none offered at all (a plain local relay).
enum class Starttls
{
    Required,
    None
};

class SmtpServer
{
public:
    explicit SmtpServer(const std::string& mode, Starttls starttls = Starttls::Required)
    {
        maildir = tmp.path() + "/mail";
        fs::create_directories(maildir);
        const auto made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                              tmp.path() + "/key.pem -out " + ca() + "");
        if (made.status != 0)
            throw std::runtime_error("openssl: " + made.output);
        std::vector<std::string> args = {
            "/usr/bin/python3", BRELO_SMTP_SERVER, mode, ca(), tmp.path() + "/key.pem", maildir};
        if (starttls == Starttls::None)
            args.emplace_back("plain");
        process.start(args, "smtp listening on ");
        port = std::stoi(process.announced());
    }
    std::string ca() const { return tmp.path() + "/cert.pem"; }
    std::string url(const std::string& host = "127.0.0.1") const
    {
        return "smtp://" + host + ":" + std::to_string(port);
    }
    std::vector<std::string> mails() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(maildir))
            if (e.path().extension() == ".eml")
            {
                std::ifstream in(e.path());
                out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return out;
    }
    // A held delivery has begun, and has ended (by release() or the server's own bound).
    bool delaying() const { return fs::exists(maildir + "/delaying"); }
    bool released() const { return fs::exists(maildir + "/released"); }
    void release() const { std::ofstream(maildir + "/release").put('\n'); }

    const ScratchFolder tmp{"brelo-ops-test"};
    std::string maildir;
    int port = 0;

private:
    // Its output files are in tmp, so it goes first. Its stop is a SIGTERM, which ends it at once even
    // inside a held delivery.
    testsupport::ServiceProcess process{tmp.path()};
};

std::vector<std::string> mailOptions(const std::string& url, const std::string& ca)
{
    return {"--smtp-url", url, "--smtp-from", "portal@example.org", "--smtp-ca", ca};
}

// The child has exited (a zombie not yet reaped by the harness) or is gone.
bool exited(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// The code of a delivered mail, after checking the headers providers look for.
std::string codeOf(const std::string& mail)
{
    // Date as RFC 5322 writes it, and a Message-ID with a random part at the sender's domain.
    EXPECT_TRUE(
        std::regex_search(mail, std::regex("\r?\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                           "20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0000\r?\n")))
        << mail;
    EXPECT_TRUE(std::regex_search(mail, std::regex("\r?\nMessage-ID: <[0-9a-f]{32}@example\\.org>\r?\n")))
        << mail;
    std::smatch m;
    return std::regex_search(mail, m, std::regex("sign-in code is ([0-9]{8})")) ? m[1].str() : std::string();
}
} // namespace

TEST(PortalMail, ACodeIsMailedThroughTheQueue)
{
    SmtpServer smtp("accept");
    PortalProcess portal(mailOptions(smtp.url(), smtp.ca()));
    const auto p = portal.port();
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("mail@example.org")).status, 200);
    ASSERT_TRUE(eventually([&] { return smtp.mails().size() == 1; }));
    const auto code = codeOf(smtp.mails()[0]);
    ASSERT_FALSE(code.empty()) << smtp.mails()[0];
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/verify", verifyBody("mail@example.org", code)).status, 200);
    EXPECT_EQ(metric(p, "brelo_mail_queue_length"), 0);
    EXPECT_EQ(portal.logText().find(code), std::string::npos);
    // A second mail has an id of its own.
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("mail@example.org")).status, 200);
    ASSERT_TRUE(eventually([&] { return smtp.mails().size() == 2; }));
    std::set<std::string> ids;
    for (const auto& mail : smtp.mails())
    {
        std::smatch m;
        if (std::regex_search(mail, m, std::regex("Message-ID: (<[^>]*>)")))
            ids.insert(m[1]);
    }
    EXPECT_EQ(ids.size(), 2u);
}

TEST(PortalMail, APlainLocalRelayOnLoopbackTakesTheMail)
{
    // No STARTTLS offered: fine on loopback, whether the URL names the address or localhost.
    for (const std::string host : {"127.0.0.1", "localhost"})
    {
        SCOPED_TRACE(host);
        SmtpServer relay("accept", Starttls::None);
        PortalProcess portal({"--smtp-url", relay.url(host), "--smtp-from", "portal@example.org"});
        ASSERT_EQ(
            http(portal.port(), "POST", "/api/brelo/login/request", requestBody("relay@example.org")).status,
            200);
        ASSERT_TRUE(eventually([&] { return relay.mails().size() == 1; })) << portal.logText();
        EXPECT_FALSE(codeOf(relay.mails()[0]).empty());
        EXPECT_EQ(metric(portal.port(), "brelo_mail_failures_total"), 0);
    }
}

TEST(PortalMail, ASlowMailServerDoesNotHoldTheAnswerAndAFullQueueAnswers503)
{
    SmtpServer smtp("hold");
    PortalProcess portal(
        [&]
        {
            auto o = mailOptions(smtp.url(), smtp.ca());
            o.insert(o.end(), {"--mail-queue", "2"});
            return o;
        }());
    const auto p = portal.port();
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("slow1@example.org")).status, 200);
    // The first delivery is now held inside DATA; requests are still answered at once.
    ASSERT_TRUE(eventually([&] { return smtp.delaying(); }));
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("slow2@example.org")).status, 200);
    EXPECT_TRUE(smtp.mails().empty()); // answered before any mail was delivered
    EXPECT_EQ(metric(p, "brelo_mail_queue_length"), 2);
    const auto full = http(p, "POST", "/api/brelo/login/request", requestBody("slow3@example.org"));
    EXPECT_EQ(full.status, 503);
    EXPECT_FALSE(full.retryAfter.empty());
    smtp.release();
    ASSERT_TRUE(eventually([&] { return smtp.mails().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return metric(p, "brelo_mail_queue_length") == 0; }));
}

TEST(PortalMail, SigtermCutsOffADeliveryTheServerHoldsAndLogsTheMailsNotSent)
{
    SmtpServer smtp("hold");
    PortalProcess portal(mailOptions(smtp.url(), smtp.ca()));
    const auto p = portal.port();
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("held@example.org")).status, 200);
    ASSERT_TRUE(eventually([&] { return smtp.delaying(); }));
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("queued@example.org")).status, 200);
    ::kill(portal.processId(), SIGTERM);
    // The server holds DATA until it is released, which happens only after the exit (or by its own
    // bound, long after): the portal must end while the server still holds the transfer.
    ASSERT_TRUE(eventually([&] { return exited(portal.processId()); }, 60s)) << portal.logText();
    EXPECT_FALSE(smtp.released());
    smtp.release();
    EXPECT_TRUE(portal.stop());
    const auto log = portal.logText();
    EXPECT_NE(log.find("mail: stopping: the code for …@example.org was not sent"), std::string::npos) << log;
    EXPECT_NE(log.find("mail: stopping: 1 more code mail was not sent"), std::string::npos) << log;
    EXPECT_EQ(log.find("attempt 1 of 3"), std::string::npos) << log;
    EXPECT_EQ(log.find("held@"), std::string::npos);
}

TEST(PortalMail, RefusedAndUnreachableServersAreTriedThreeTimesThenCounted)
{
    for (const std::string mode : {"refuse", "down"})
    {
        SCOPED_TRACE(mode);
        // Declared outside the branch so that the refusing server lives through the whole round,
        // and before the portal so that the portal ends first. In the other mode it stays empty.
        std::optional<SmtpServer> smtp;
        std::string url;
        std::string ca = "/dev/null";
        if (mode == "refuse")
        {
            smtp.emplace("refuse");
            url = smtp->url();
            ca = smtp->ca();
        }
        else
        {
            // A port that was free a moment ago: nothing listens there.
            SmtpServer gone("accept");
            // Just the address is kept. The server ends with this block, and its destructor waits
            // for the exit, so connections to the port are refused when the portal tries it.
            url = gone.url();
        }
        PortalProcess portal(mailOptions(url, ca));
        const auto p = portal.port();
        // The answer is still 200: delivery happens afterwards, and its failure shows up in the
        // metrics and the log.
        EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", requestBody("lost@example.org")).status, 200);
        // The failure is counted once, after the last of three attempts, so this wait gets twice
        // the usual bound.
        ASSERT_TRUE(eventually([&] { return metric(p, "brelo_mail_failures_total") == 1; }, 60s));
        EXPECT_EQ(metric(p, "brelo_code_requests_total{result=\"failed\"}"), 1);
        EXPECT_EQ(metric(p, "brelo_mail_queue_length"), 0);
        const auto log = portal.logText();
        for (const char* attempt : {"attempt 1 of 3", "attempt 2 of 3", "attempt 3 of 3"})
            EXPECT_NE(log.find(std::string("warning: mail: ") + attempt + " to …@example.org"),
                      std::string::npos)
                << log;
        EXPECT_NE(log.find("error: mail: gave up"), std::string::npos) << log;
        // The log lines above show the domain with the name cut to "…"; this makes sure that the
        // full address does not appear elsewhere either.
        EXPECT_EQ(log.find("lost@"), std::string::npos);
    }
}

TEST(PortalOps, SighupReloadsTheTlsCertificateForNewConnections)
{
    const ScratchFolder tmp("brelo-ops-test");
    auto makeCert = [&](const std::string& name, const std::string& cn)
    {
        const auto r = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + cn + " -keyout " +
                           tmp.path() + "/" + name + ".key -out " + tmp.path() + "/" + name + ".crt");
        ASSERT_EQ(r.status, 0) << r.output;
    };
    makeCert("old", "old.brelo.test");
    makeCert("new", "new.brelo.test");
    const auto cert = tmp.path() + "/live.crt", key = tmp.path() + "/live.key";
    fs::copy_file(tmp.path() + "/old.crt", cert);
    fs::copy_file(tmp.path() + "/old.key", key);
    PortalProcess portal({"--dev", "--tls-cert", cert, "--tls-key", key});
    ASSERT_EQ(portal.origin().rfind("https://", 0), 0u) << portal.origin();
    auto subject = [&]
    {
        return run("openssl s_client -connect 127.0.0.1:" + std::to_string(portal.port()) +
                   " </dev/null 2>/dev/null | openssl x509 -noout -subject")
            .output;
    };
    ASSERT_NE(subject().find("old.brelo.test"), std::string::npos);

    // A broken pair is refused and the old certificate stays in use.
    fs::copy_file(tmp.path() + "/new.crt", cert, fs::copy_options::overwrite_existing);
    ::kill(portal.processId(), SIGHUP);
    ASSERT_TRUE(eventually([&] { return portal.logText().find("tls: reload failed") != std::string::npos; }));
    EXPECT_NE(subject().find("old.brelo.test"), std::string::npos);

    fs::copy_file(tmp.path() + "/new.key", key, fs::copy_options::overwrite_existing);
    ::kill(portal.processId(), SIGHUP);
    ASSERT_TRUE(eventually(
        [&] { return portal.logText().find("tls: certificate and key reloaded") != std::string::npos; }));
    EXPECT_NE(subject().find("new.brelo.test"), std::string::npos);
    EXPECT_TRUE(portal.stop());
}
