// The portal behind a real haproxy (Debian's) that opens each connection with a PROXY v2 header, and
// a peer from a PROXY network that sends something else. haproxy's frontend takes the client address
// from a test header (set-src), so that "outside" clients can be played on loopback.
#include "tests/support/Eventually.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/ServiceProcess.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace portaltest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beasthttp = beast::http;

namespace
{
// haproxy connects to the portal from this address, the only one the portal expects PROXY headers from;
// the tests' own requests to the portal come from 127.0.0.1 as usual.
const std::string proxySource = "127.0.0.2";

unsigned short freePort()
{
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

class Haproxy
{
public:
    // proxyProtocol: haproxy names the client in a PROXY v2 header; else only in X-Forwarded-For.
    Haproxy(const std::string& folder, unsigned short portalPort, bool proxyProtocol)
        : frontPort(freePort()), process(folder)
    {
        const auto cfg = folder + "/haproxy.cfg";
        std::ofstream(cfg)
            << "global\n    pidfile /dev/null\n"
               "defaults\n    mode http\n    option forwardfor\n    timeout connect 3s\n"
               "    timeout client 30s\n    timeout server 30s\n    timeout tunnel 1h\n"
               "frontend front\n    bind 127.0.0.1:"
            << frontPort
            << "\n    http-request set-src req.hdr(x-test-peer) if { req.hdr(x-test-peer) -m found }\n"
               "    default_backend portal\n"
               "backend portal\n    option httpchk GET /healthz\n    http-check expect status 200\n"
               "    server p1 127.0.0.1:"
            << portalPort << " source " << proxySource
            << (proxyProtocol ? " send-proxy-v2 check check-send-proxy" : " check")
            << " inter 200ms rise 1 fall 2\n";
        process.launch({"haproxy", "-db", "-f", cfg});
    }
    ~Haproxy() { process.stop(5s); }
    unsigned short port() const { return frontPort; }
    std::string log() const { return process.outputs(); }

private:
    unsigned short frontPort;
    testsupport::ServiceProcess process;
};

struct Reply
{
    int status = 0;
    std::string body;
};

// A request with the given extra headers; status 0 when the connection gave no answer.
Reply request(unsigned short port, beasthttp::verb verb, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "")
{
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    if (s.connect({asio::ip::make_address("127.0.0.1"), port}, ec))
        return {};
    beasthttp::request<beasthttp::string_body> req(verb, target, 11);
    req.set(beasthttp::field::host, "127.0.0.1");
    req.set(beasthttp::field::connection, "close");
    for (const auto& [name, value] : headers)
        req.insert(name, value);
    if (!body.empty())
    {
        req.set(beasthttp::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    beasthttp::write(s, req, ec);
    beast::flat_buffer buffer;
    beasthttp::response<beasthttp::string_body> res;
    if (!ec)
        beasthttp::read(s, buffer, res, ec);
    return ec ? Reply{} : Reply{static_cast<int>(res.result_int()), res.body()};
}

// A listener socket through the front door: the handshake's status; the socket stays open.
struct Listener
{
    asio::io_context ioc;
    beast::websocket::stream<asio::ip::tcp::socket> ws{ioc};
    int status = 0;
    Listener(unsigned short port, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers)
    {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.set_option(beast::websocket::stream_base::decorator(
            [headers](beast::websocket::request_type& req)
            {
                for (const auto& [name, value] : headers)
                    req.insert(name, value);
            }));
        beast::websocket::response_type res;
        boost::system::error_code ec;
        ws.handshake(res, "127.0.0.1", target, ec);
        status = static_cast<int>(res.result_int());
    }
};

// Each test runs behind haproxy speaking the PROXY protocol, and behind one that only appends its own
// X-Forwarded-For field (after any the client wrote).
class FrontDoor : public ::testing::TestWithParam<bool>
{
protected:
    FrontDoor()
        : portal({"--dev", GetParam() ? "--proxy-protocol" : "--trust-proxy", proxySource + "/32",
                  "--limit-connections-per-client", std::to_string(cap), "--limit-wrong-codes", "3"}),
          proxy(portal.folder(), portal.port(), GetParam())
    {
        // Up once its health checks (PROXY LOCAL from the proxy itself) reach /healthz.
        const bool up = testsupport::eventually(
            [&]
            { return request(proxy.port(), beasthttp::verb::get, "/l/00112233aabbccdd", {}).status == 404; },
            20s);
        if (!up)
            ADD_FAILURE() << proxy.log() << portal.logText();
    }

    // Each connection through haproxy is one while it lasts, and haproxy lets go of it a moment after
    // the client: room for the few requests a test sends in a row.
    static constexpr int cap = 12;
    PortalProcess portal;
    Haproxy proxy;
};

TEST_P(FrontDoor, OperatorPagesJudgeTheRealPeerNeverTheHeader)
{
    struct Case
    {
        const char* peer; // as haproxy sees the client; "" for the test's own 127.0.0.1
        const char* forwardedFor;
        const char* target;
        int status;
    };
    for (const auto& c : {
             // An outside client naming loopback reads neither the outbox nor the operator's pages.
             Case{"203.0.113.9", "127.0.0.1", "/dev/outbox", 404},
             Case{"203.0.113.9", "127.0.0.1", "/metrics", 403},
             Case{"203.0.113.9", "127.0.0.1, 127.0.0.1", "/healthz", 403},
             Case{"203.0.113.9", "", "/metrics", 403},
             // A client on the proxy's own machine keeps loopback's rights through a PROXY header; a
             // forwarded header only ever takes rights away.
             Case{"", "", "/metrics", GetParam() ? 200 : 403},
             Case{"", "", "/dev/outbox", GetParam() ? 200 : 404},
         })
    {
        std::vector<std::pair<std::string, std::string>> headers;
        if (*c.peer)
            headers.emplace_back("x-test-peer", c.peer);
        if (*c.forwardedFor)
            headers.emplace_back("X-Forwarded-For", c.forwardedFor);
        EXPECT_EQ(request(proxy.port(), beasthttp::verb::get, c.target, headers).status, c.status)
            << c.peer << " " << c.forwardedFor << " " << c.target;
    }
    // The request log names the client haproxy accepted, not the one it was told of.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return portal.logText().find("/metrics 403") != std::string::npos; }, 5s));
    EXPECT_NE(portal.logText().find("ms 203.0.113.9"), std::string::npos);
}

TEST_P(FrontDoor, MadeUpForwardedAddressesNeitherPassTheCapNorSpendAVictimsShare)
{
    const auto key = signIn(portal.port(), "studio@example.org");
    const auto target = "/listen?room=" + createRoom(portal.port(), key);
    // One real client rotating made-up addresses holds only its own share.
    std::vector<std::unique_ptr<Listener>> open;
    for (int i = 0; i < cap; ++i)
    {
        open.push_back(std::make_unique<Listener>(
            proxy.port(), target,
            std::vector<std::pair<std::string, std::string>>{
                {"x-test-peer", "203.0.113.66"}, {"X-Forwarded-For", "10.9.9." + std::to_string(i)}}));
        ASSERT_EQ(open.back()->status, 101) << i;
    }
    EXPECT_EQ(
        Listener(proxy.port(), target, {{"x-test-peer", "203.0.113.66"}, {"X-Forwarded-For", "10.9.9.77"}})
            .status,
        503);
    // Nor does naming the victim spend the victim's share: it still gets in.
    EXPECT_EQ(
        Listener(proxy.port(), target, {{"x-test-peer", "203.0.113.66"}, {"X-Forwarded-For", "198.51.100.4"}})
            .status,
        503);
    EXPECT_EQ(Listener(proxy.port(), target, {{"x-test-peer", "198.51.100.4"}}).status, 101);
}

TEST_P(FrontDoor, WrongCodesInAVictimsNameDoNotLockItsCodeOut)
{
    const std::string email = "victim@example.org";
    ASSERT_EQ(request(proxy.port(), beasthttp::verb::post, "/api/brelo/login/request",
                      {{"x-test-peer", "198.51.100.4"}}, R"({"email":")" + email + "\"}")
                  .status,
              200);
    const auto code = portal.outboxCode(email);
    ASSERT_EQ(code.size(), 8u);
    const auto verify = [&](const char* peer, const char* forwardedFor, const std::string& tried)
    {
        std::vector<std::pair<std::string, std::string>> headers{{"x-test-peer", peer}};
        if (*forwardedFor)
            headers.emplace_back("X-Forwarded-For", forwardedFor);
        return request(proxy.port(), beasthttp::verb::post, "/api/brelo/login/verify", headers,
                       R"({"email":")" + email + R"(","code":")" + tried + R"(","name":"Mac"})")
            .status;
    };
    const std::string wrong = code == "00000000" ? "11111111" : "00000000";
    for (int i = 0; i < 6; ++i)
        verify("203.0.113.66", "198.51.100.4", wrong);
    // The guesser is the one locked out...
    EXPECT_EQ(verify("203.0.113.66", "198.51.100.4", code), 429);
    // ...and the victim's own code still opens its account.
    EXPECT_EQ(verify("198.51.100.4", "", code), 200);
}

INSTANTIATE_TEST_SUITE_P(Proxy, FrontDoor, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p)
                         { return p.param ? "ProxyProtocol" : "ForwardedFor"; });

// From a network configured for the PROXY protocol, a connection must open with a valid header.
TEST(ProxyProtocolPeer, AConnectionWithoutAValidHeaderIsClosedAndALocalOneIsTheProxy)
{
    PortalProcess portal({"--dev", "--proxy-protocol", proxySource + "/32"});
    const auto exchange = [&](const std::string& bytes)
    {
        asio::io_context ioc;
        asio::ip::tcp::socket s(ioc);
        s.open(asio::ip::tcp::v4());
        s.bind({asio::ip::make_address(proxySource), 0});
        s.connect({asio::ip::make_address("127.0.0.1"), portal.port()});
        asio::write(s, asio::buffer(bytes));
        std::string got;
        boost::system::error_code ec;
        char chunk[4096];
        for (std::size_t n; (n = s.read_some(asio::buffer(chunk), ec)) > 0 && !ec;)
            got.append(chunk, n);
        return got;
    };
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n";
    const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);
    // Plain HTTP from there would pass for the proxy's own request: closed unanswered.
    EXPECT_EQ(exchange(get), "");
    EXPECT_EQ(exchange(sig + std::string("\x21\x31\x00\x00", 4) + get), ""); // AF_UNIX: no client to name
    // LOCAL: the proxy itself (its health checks), with loopback's rights.
    EXPECT_TRUE(exchange(sig + std::string("\x20\x00\x00\x00", 4) + get).starts_with("HTTP/1.1 200"));
    // PROXY over TCP/IPv4 naming 203.0.113.9: an outside client.
    const std::string v4("\x21\x11\x00\x0c\xcb\x00\x71\x09\x7f\x00\x00\x01\x30\x39\x1f\x90", 16);
    EXPECT_TRUE(exchange(sig + v4 + get).starts_with("HTTP/1.1 403"));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return portal.logText().find("not a valid PROXY v2 header") != std::string::npos; }, 5s));
    // The test's own connection from 127.0.0.1 is not from the proxy's network and needs no header.
    int status = 0;
    portal.get("/metrics", &status);
    EXPECT_EQ(status, 200);
}

// The shipped front-door configuration is one haproxy accepts.
TEST(ProxyProtocolPeer, TheShippedHaproxyConfigurationIsValid)
{
    const auto dir = std::filesystem::temp_directory_path() / ("brelo-haproxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    testsupport::ServiceProcess check(dir.string());
    check.launch({"haproxy", "-c", "-q", "-f", std::string(BRELO_SOURCE_DIR) + "/deploy/haproxy.cfg"});
    EXPECT_TRUE(check.finish(30s)) << check.outputs();
    std::filesystem::remove_all(dir);
}
} // namespace
