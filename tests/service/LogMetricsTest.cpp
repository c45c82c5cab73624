// The log's line form and error filter, and the metrics text checked by the real promtool.
#include "service/core/Log.h"
#include "service/core/Metrics.h"
#include "service/core/NetworkAllow.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace breloportal;

namespace
{
// A final newline adds no empty element, and empty text gives an empty vector. Only \n splits, so
// a stray \r would stay in its line and fail a comparison.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

struct Run
{
    // Stays -1 when the shell could not be started; otherwise it is the raw wait status from
    // pclose, not the exit code. An exit code of 1 shows up as 256, so compare it with 0 only.
    int status = -1;
    std::string output;
};

// promtool check metrics reads the exposition on stdin and lists every problem it finds.
Run promtoolCheck(const std::string& exposition)
{
    const auto file = std::filesystem::temp_directory_path() /
                      ("brelo-metrics-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                       "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&exposition)) + ".txt");
    // The temporary stream closes at the end of this statement, which flushes the text before
    // promtool opens the file.
    std::ofstream(file) << exposition;
    Run run;
    // popen gives a pipe in one direction only, so the input comes from a file and the pipe
    // carries the output. 2>&1 folds stderr in, so an empty output means that nothing was reported
    // on either stream.
    FILE* p = ::popen(("promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
    if (!p)
        return run;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), p))
        run.output += buf.data();
    // pclose waits for the command to end, so the file is removed only after promtool has finished
    // with it.
    run.status = ::pclose(p);
    std::filesystem::remove(file);
    return run;
}
} // namespace

TEST(Log, OneLinePerEventWithLevelAndOptionalPriority)
{
    std::ostringstream out;
    Log log(out, LogLevel::Info);
    log.debug("hidden");
    log.info("started on http://127.0.0.1:1");
    // Each \r and each \n becomes one space, which is why \r\n leaves two in the expected line.
    // Text inside a message therefore cannot start a log line of its own.
    log.warning("two\nlines\r\ninjected");
    log.error("gone");
    EXPECT_EQ(lines(out.str()), (std::vector<std::string>{"info: started on http://127.0.0.1:1",
                                                          "warning: two lines  injected", "error: gone"}));

    std::ostringstream journal;
    // The third argument puts the syslog severity in front of each line, the form systemd's
    // journal reads: 7 debug, 6 info, 4 warning, 3 error.
    Log j(journal, LogLevel::Debug, true);
    j.debug("a");
    j.info("b");
    j.warning("c");
    j.error("d");
    EXPECT_EQ(lines(journal.str()),
              (std::vector<std::string>{"<7>debug: a", "<6>info: b", "<4>warning: c", "<3>error: d"}));

    // Starts at a level that neither call names, so the first parse must be what changes it; the
    // rejected "WARN" must then leave Warning in place.
    LogLevel level = LogLevel::Error;
    EXPECT_TRUE(parseLogLevel("warning", level));
    EXPECT_EQ(level, LogLevel::Warning);
    EXPECT_FALSE(parseLogLevel("WARN", level));
    EXPECT_EQ(level, LogLevel::Warning);
}

TEST(Log, FailWarnsOnRealErrorsAndKeepsConnectionEndsAtDebug)
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    struct Case
    {
        boost::system::error_code ec;
        bool warned;
    };
    // The first eight are ordinary ways for a connection to end or be given up, the last four are
    // failures an operator should see.
    const std::vector<Case> cases = {
        {asio::error::operation_aborted, false},
        {asio::error::eof, false},
        {asio::error::connection_reset, false},
        {asio::error::broken_pipe, false},
        {beast::http::error::end_of_stream, false},
        {beast::websocket::error::closed, false},
        {asio::ssl::error::stream_truncated, false},
        {beast::error::timeout, false},
        {asio::error::connection_refused, true},
        {asio::error::no_descriptors, true},
        {beast::http::error::bad_method, true},
        {boost::system::error_code(336151574, asio::error::get_ssl_category()), true},
    };
    for (const auto& c : cases)
    {
        // Two logs get the same error: the Info one shows whether it rose above debug, and the
        // Debug one shows the full line in either case.
        std::ostringstream quiet, chatty;
        Log warnings(quiet, LogLevel::Info);
        Log everything(chatty, LogLevel::Debug);
        EXPECT_EQ(warnings.fail(c.ec, "tls handshake"), c.warned) << c.ec.message();
        everything.fail(c.ec, "tls handshake");
        const auto want = (c.warned ? "warning: tls handshake: " : "debug: tls handshake: ") + c.ec.message();
        EXPECT_EQ(lines(chatty.str()), std::vector<std::string>{want});
        EXPECT_EQ(quiet.str().empty(), !c.warned) << quiet.str();
    }
    // A default error_code means success: fail() returns false and writes nothing, even at the
    // most talkative level.
    std::ostringstream none;
    Log log(none, LogLevel::Debug);
    EXPECT_FALSE(log.fail({}, "read"));
    EXPECT_TRUE(none.str().empty());
}

TEST(Log, LinesFromSeveralThreadsNeverInterleave)
{
    std::ostringstream out;
    Log log(out);
    // Long runs of a single letter make a torn line easy to spot, since it would mix a and b or
    // have the wrong length.
    const std::string a(200, 'a'), b(200, 'b');
    std::thread t1(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
                log.info(a);
        });
    std::thread t2(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
                log.info(b);
        });
    // Both writers must be done before out is read, because the test reads the stream without the
    // log's protection.
    t1.join();
    t2.join();
    const auto all = lines(out.str());
    ASSERT_EQ(all.size(), 4000u);
    for (const auto& l : all)
        ASSERT_TRUE(l == "info: " + a || l == "info: " + b) << l.substr(0, 80);
}

TEST(Metrics, RendersTheExpositionFormatWithEscapes)
{
    // Help text has its backslash and newline escaped, label values their double quotes as well.
    // The sample with value 0 must still be printed, a sample without labels gets no braces, and
    // 1781234567.25 must keep all its digits rather than turn into exponent form.
    const std::vector<MetricFamily> families = {
        {"x_total",
         "Things\\done\nhere.",
         MetricKind::Counter,
         {{{{"path", "a\"b\\c\nd"}, {"k", "v"}}, 3}, {{{"path", "e"}, {"k", "w"}}, 0}}},
        {"y", "Level.", MetricKind::Gauge, {{{}, 1781234567.25}}},
    };
    EXPECT_EQ(renderExposition(families), "# HELP x_total Things\\\\done\\nhere.\n"
                                          "# TYPE x_total counter\n"
                                          "x_total{path=\"a\\\"b\\\\c\\nd\",k=\"v\"} 3\n"
                                          "x_total{path=\"e\",k=\"w\"} 0\n"
                                          "# HELP y Level.\n"
                                          "# TYPE y gauge\n"
                                          "y 1781234567.25\n");
}

TEST(Metrics, EveryPortalFigureLandsInItsOwnSample)
{
    // Each figure gets a value of its own, so two swapped fields would show up as wrong numbers.
    PortalFigures f;
    f.startTimeSeconds = 1781234567.5;
    f.roomsLive = 101;
    f.studiosConnected = 102;
    f.listenersFlac = 103;
    f.listenersOpus = 104;
    f.framesRelayed = 105;
    f.bytesRelayed = 106;
    f.framesMalformed = 107;
    f.slowListenersDropped = 108;
    f.ingestsOverRate = 120;
    f.listenerConnectionsRefused = 109;
    f.codeRequestsSent = 110;
    f.codeRequestsLimited = 111;
    f.codeRequestsFailed = 112;
    f.signInsOk = 113;
    f.signInsWrongCode = 114;
    f.mailQueueLength = 115;
    f.mailFailures = 116;
    f.databaseErrors = 117;
    // Each pair becomes one sample of a single family, with the name as its limit label.
    f.limitRefusals = {{"code_per_address", 118}, {"rooms_per_account", 119}};
    const auto text = renderExposition(portalFamilies(f));
    const std::vector<std::string> want = {
        "process_start_time_seconds 1781234567.5",
        "brelo_rooms_live 101",
        "brelo_studios_connected 102",
        "brelo_listeners{track=\"flac\"} 103",
        "brelo_listeners{track=\"opus\"} 104",
        "brelo_frames_relayed_total 105",
        "brelo_bytes_relayed_total 106",
        "brelo_frames_malformed_total 107",
        "brelo_slow_listeners_dropped_total 108",
        "brelo_studios_over_rate_total 120",
        "brelo_listener_connections_refused_total 109",
        "brelo_code_requests_total{result=\"sent\"} 110",
        "brelo_code_requests_total{result=\"limited\"} 111",
        "brelo_code_requests_total{result=\"failed\"} 112",
        "brelo_sign_ins_total{result=\"ok\"} 113",
        "brelo_sign_ins_total{result=\"wrong_code\"} 114",
        "brelo_mail_queue_length 115",
        "brelo_mail_failures_total 116",
        "brelo_database_errors_total 117",
        "brelo_limit_refusals_total{limit=\"code_per_address\"} 118",
        "brelo_limit_refusals_total{limit=\"rooms_per_account\"} 119",
    };
    // HELP and TYPE lines are dropped and the rest compared as a whole, so a missing, extra or
    // reordered sample fails. This is why 120 stands between 108 and 109 in the list.
    std::vector<std::string> samples;
    for (const auto& l : lines(text))
        if (!l.starts_with("#"))
            samples.push_back(l);
    EXPECT_EQ(samples, want);
}

TEST(Metrics, PromtoolAcceptsThePortalsTextAndCatchesAFaultyOne)
{
    PortalFigures f;
    f.startTimeSeconds = 1781234567.5;
    f.limitRefusals = {{"code_per_address", 2}};
    const auto good = promtoolCheck(renderExposition(portalFamilies(f)));
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_EQ(good.output, "") << good.output;
    // A process of several adds the bus's own figures.
    f.bus = PortalFigures::BusFigures{120, 1, 340, 2, true};
    const auto withBus = renderExposition(portalFamilies(f));
    // The newline ends the searched text so that 340 cannot match the start of a longer number
    // such as 3401.
    EXPECT_NE(withBus.find("brelo_bus_messages_total{direction=\"received\"} 340\n"), std::string::npos);
    EXPECT_NE(withBus.find("brelo_bus_reconnects_total 2\n"), std::string::npos);
    const auto busCheck = promtoolCheck(withBus);
    EXPECT_EQ(busCheck.status, 0) << busCheck.output;
    EXPECT_EQ(busCheck.output, "") << busCheck.output;

    // The check can fail: a counter without the _total suffix is what promtool's linter reports.
    const auto bad =
        promtoolCheck(renderExposition({{"brelo_frames", "Frames.", MetricKind::Counter, {{{}, 1}}}}));
    // Only the output is judged here. A missing promtool would also leave a shell message in it,
    // but the status checks above would already have failed the test.
    EXPECT_NE(bad.output, "");
}

TEST(NetworkAllow, LoopbackAlwaysAndNamedNetworksOnly)
{
    NetworkAllow allow;
    // Prefixes longer than the address (33 of 32 bits, 129 of 128) and an IPv4 address of three
    // parts are refused.
    for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0/8", "fd00::/129", ""})
        EXPECT_FALSE(allow.add(bad)) << bad;
    ASSERT_TRUE(allow.add("10.1.0.0/16"));
    ASSERT_TRUE(allow.add("192.0.2.7"));
    ASSERT_TRUE(allow.add("fd00:1::/32"));
    struct Case
    {
        const char* client;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                           {"127.3.4.5", true},
                                           {"::1", true},
                                           {"::ffff:127.0.0.1", true},
                                           {"10.1.200.3", true},
                                           {"::ffff:10.1.0.9", true},
                                           {"10.2.0.1", false},
                                           {"192.0.2.7", true},
                                           {"192.0.2.8", false},
                                           {"fd00:1:ffff::1", true},
                                           {"fd00:2::1", false},
                                           {"203.0.113.1", false}})
        EXPECT_EQ(allow.allows(boost::asio::ip::make_address(c.client)), c.allowed) << c.client;
    EXPECT_FALSE(NetworkAllow().allows(boost::asio::ip::make_address("10.1.0.1")));
}
