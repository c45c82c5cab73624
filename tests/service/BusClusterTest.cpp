// The portal as several processes over a real nats-server on loopback: an api+ingest process and two
// edges with real WebSocket clients; roles, the client behind a trusted proxy, and a bus restart.
#include "tests/service/ToneCheck.h"
#include "tests/support/Eventually.h"
#include "tests/support/NatsServer.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/StudioHello.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace portaltest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;

namespace
{
const std::string hello48k = testsupport::studioHello();

using testsupport::NatsServer;

struct Reply
{
    int status = 0;
    std::string body;
};

// A GET with an X-Forwarded-For header, as a reverse proxy would send it.
Reply getForwarded(unsigned short port, const std::string& target, const std::string& forwardedFor)
{
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    beasthttp::request<beasthttp::empty_body> req(beasthttp::verb::get, target, 11);
    req.set(beasthttp::field::host, "127.0.0.1");
    req.set("X-Forwarded-For", forwardedFor);
    beasthttp::write(s, req);
    boost::beast::flat_buffer buffer;
    beasthttp::response<beasthttp::string_body> res;
    beasthttp::read(s, buffer, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

// Sends the hello and returns once the ingest has taken it (it handles a socket's messages in order
// and its chat line comes back over the bus).
void greet(WsClient& studio)
{
    studio.sendText(hello48k);
    studio.sendText(R"({"type":"chat","text":"hello sent"})");
    ASSERT_TRUE(studio.nextOfType("chat", 5000ms));
}

// A listener socket opened through a proxy that names the client; the handshake's HTTP status.
struct ForwardedListener
{
    asio::io_context ioc;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws{ioc};
    int status = 0;
    ForwardedListener(unsigned short port, const std::string& target, const std::string& forwardedFor)
    {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.set_option(boost::beast::websocket::stream_base::decorator(
            [forwardedFor](boost::beast::websocket::request_type& req)
            { req.set("X-Forwarded-For", forwardedFor); }));
        boost::beast::websocket::response_type res;
        boost::system::error_code ec;
        ws.handshake(res, "127.0.0.1", target, ec);
        status = static_cast<int>(res.result_int());
    }
};

// Reads until the studio's hello arrives (it has no "type"); false when it does not come in time.
bool helloArrives(WsClient& listener, std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto m = listener.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!m)
            return false;
        if (!m->binary && m->data == hello48k)
            return true;
    }
    return false;
}

// Collects the listener's frames until it holds every one of want (in order), or the time is up.
bool receivesFrames(WsClient& listener, const std::vector<std::string>& want, std::vector<std::string>& got,
                    std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline)
    {
        const auto m = listener.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!m)
            break;
        if (m->binary)
            got.push_back(m->data);
    }
    return got == want;
}

// The next "listeners" message with n == want on the socket.
bool countsReach(WsClient& c, int want, std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto text = c.nextOfType("listeners", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
        if (!text)
            return false;
        if (boost::json::parse(*text).at("n").as_int64() == want)
            return true;
    }
    return false;
}

class BusClusterTest : public ::testing::Test
{
protected:
    BusClusterTest()
        : api({"--dev", "--role", "api,ingest", "--bus", nats.url()}),
          edge1({"--role", "edge", "--bus", nats.url(), "--db", api.dbPath()}),
          edge2({"--role", "edge", "--bus", nats.url(), "--db", api.dbPath()}),
          key(signIn(api.port(), "studio@example.org", "Studio")), room(createRoom(api.port(), key))
    {
    }
    std::unique_ptr<WsClient> listenerAt(PortalProcess& edge)
    {
        auto c = std::make_unique<WsClient>(edge.port(), "/listen?room=" + room);
        EXPECT_EQ(c->handshakeStatus(), 101);
        return c;
    }

    NatsServer nats;
    PortalProcess api;
    PortalProcess edge1;
    PortalProcess edge2;
    std::string key;
    std::string room;
};

TEST_F(BusClusterTest, FramesCountsAndChatCrossTheEdges)
{
    WsClient studio(api.port(), "/ingest?room=" + room, key);
    ASSERT_EQ(studio.handshakeStatus(), 101);
    greet(studio);
    auto one = listenerAt(edge1);
    auto two = listenerAt(edge2);
    // Each edge asked for the hello when it took its listener: once it is there, the edge hears the room.
    ASSERT_TRUE(helloArrives(*one));
    ASSERT_TRUE(helloArrives(*two));

    std::vector<std::string> sent;
    for (std::uint32_t seq = 0; seq < 20; ++seq)
    {
        sent.push_back(flacFrame(seq, 48000, 200 + 37 * seq));
        studio.sendBinary(sent.back());
    }
    std::vector<std::string> gotOne, gotTwo;
    EXPECT_TRUE(receivesFrames(*one, sent, gotOne));
    EXPECT_TRUE(receivesFrames(*two, sent, gotTwo));

    EXPECT_TRUE(countsReach(studio, 2));
    auto three = listenerAt(edge2);
    EXPECT_TRUE(countsReach(studio, 3));
    EXPECT_TRUE(countsReach(*one, 3)); // listeners hear the total over both edges
    three.reset();
    EXPECT_TRUE(countsReach(studio, 2));

    one->sendText(R"({"type":"chat","name":"Ann","text":"from edge one"})");
    const auto atTwo = two->nextOfType("chat", 5000ms);
    ASSERT_TRUE(atTwo);
    EXPECT_NE(atTwo->find("from edge one"), std::string::npos);
    // Then a line from the studio: by the time it arrives, everyone has had the first line exactly once.
    studio.sendText(R"({"type":"chat","text":"thanks"})");
    for (auto* c : {&studio, one.get(), two.get()})
    {
        int first = c == two.get() ? 1 : 0;
        bool last = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!last && std::chrono::steady_clock::now() < deadline)
        {
            const auto line = c->nextOfType("chat", 5000ms);
            if (!line)
                break;
            first += line->find("from edge one") != std::string::npos ? 1 : 0;
            last = line->find("thanks") != std::string::npos;
        }
        EXPECT_TRUE(last);
        EXPECT_EQ(first, 1);
    }
}

// The next "listeners" message on the socket that is exactly want.
bool countsAre(WsClient& c, const std::string& want, std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto text = c.nextOfType("listeners", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
        if (!text)
            return false;
        if (*text == want)
            return true;
    }
    return false;
}

// The listener's frames of one track until it holds count of them, or the time is up.
std::vector<std::string> framesOf(WsClient& listener, std::uint8_t track, std::size_t count,
                                  std::chrono::milliseconds timeout = 5000ms)
{
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline)
    {
        const auto m = listener.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!m)
            break;
        if (m->binary && !m->data.empty() && static_cast<std::uint8_t>(m->data[0]) == track)
            got.push_back(m->data);
    }
    return got;
}

TEST_F(BusClusterTest, AnOpusListenerAtAnEdgeHearsOpusTheIngestMakesFromLossless)
{
    WsClient studio(api.port(), "/ingest?room=" + room, key);
    ASSERT_EQ(studio.handshakeStatus(), 101);
    greet(studio);
    auto listener = listenerAt(edge1);
    // On joining, before the hello the edge asks for (the edge had no listener of the room yet).
    const auto offer = listener->nextOfType("tracks", 5000ms);
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, R"({"type":"tracks","flac":true,"opus":true})");
    ASSERT_TRUE(helloArrives(*listener));
    listener->sendText(R"({"type":"track","track":"opus"})");
    // The studio keeps its lossless track open for the listener fed from it.
    ASSERT_TRUE(countsAre(studio, R"({"type":"listeners","n":1,"flac":1,"opus":1})"));

    const auto flac = tonecheck::flacTone(48000, 2.0);
    for (const auto& f : flac)
        studio.sendBinary(f);
    const auto opus = framesOf(*listener, 2, flac.size());
    ASSERT_EQ(opus.size(), flac.size());
    tonecheck::expectTone(tonecheck::listen(opus));

    // Back on lossless: the ingest stops making Opus and the listener gets the studio's frames.
    listener->sendText(R"({"type":"track","track":"flac"})");
    ASSERT_TRUE(countsAre(studio, R"({"type":"listeners","n":1,"flac":1,"opus":0})"));
    const auto more = tonecheck::flacTone(48000, 0.4);
    for (const auto& f : more)
        studio.sendBinary(f);
    EXPECT_EQ(framesOf(*listener, 3, more.size()), more);
}

TEST_F(BusClusterTest, StreamingGoesOnAfterTheBusRestarts)
{
    WsClient studio(api.port(), "/ingest?room=" + room, key);
    greet(studio);
    auto one = listenerAt(edge1);
    auto two = listenerAt(edge2);
    ASSERT_TRUE(helloArrives(*one));
    ASSERT_TRUE(helloArrives(*two));
    std::vector<std::string> got;
    studio.sendBinary(flacFrame(0));
    ASSERT_TRUE(receivesFrames(*one, {flacFrame(0)}, got));

    nats.stop();
    nats.start();
    // The studio goes on sending a frame at a time; both listeners hear frames sent after the restart
    // without any portal process having restarted.
    std::set<std::string> afterRestart;
    bool oneHears = false, twoHears = false;
    for (std::uint32_t seq = 1; seq < 600 && !(oneHears && twoHears); ++seq)
    {
        const auto frame = flacFrame(seq);
        afterRestart.insert(frame);
        studio.sendBinary(frame);
        for (auto [c, hears] : {std::pair{one.get(), &oneHears}, std::pair{two.get(), &twoHears}})
            if (const auto m = c->next(40ms); m && m->binary && afterRestart.count(m->data))
                *hears = true;
    }
    EXPECT_TRUE(oneHears);
    EXPECT_TRUE(twoHears);
    // The studio's counts come back too: the edges report again.
    studio.drain();
    auto three = listenerAt(edge1);
    EXPECT_TRUE(countsReach(studio, 3));
}

TEST(PortalRoles, EachProcessAnswersOnlyItsPaths)
{
    PortalProcess api({"--dev", "--role", "api"});
    PortalProcess edge({"--dev", "--role", "edge", "--db", api.dbPath()});
    const auto key = signIn(api.port(), "studio@example.org");
    const auto room = createRoom(api.port(), key);

    EXPECT_EQ(http(edge.port(), "GET", "/api/brelo/projects", "", key).status, 404);
    EXPECT_EQ(http(edge.port(), "GET", "/dev/outbox").status, 404);
    EXPECT_EQ(http(edge.port(), "GET", "/metrics").status, 200);
    EXPECT_EQ(http(edge.port(), "GET", "/l/" + room).status, 200);
    EXPECT_EQ(WsClient(edge.port(), "/ingest?room=" + room, key).handshakeStatus(), 404);
    EXPECT_EQ(WsClient(edge.port(), "/listen?room=" + room).handshakeStatus(), 101);

    EXPECT_EQ(http(api.port(), "GET", "/api/brelo/projects", "", key).status, 200);
    EXPECT_EQ(http(api.port(), "GET", "/l/" + room).status, 200);
    EXPECT_EQ(http(api.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(WsClient(api.port(), "/listen?room=" + room).handshakeStatus(), 404);
    EXPECT_EQ(WsClient(api.port(), "/ingest?room=" + room, key).handshakeStatus(), 404);
}

TEST(PortalRoles, ABadRoleStopsTheStartWithOneLine)
{
    const auto err = std::filesystem::temp_directory_path() / ("brelo-role-" + std::to_string(getpid()));
    const auto cmd = std::string(BRELO_PORTAL_EXE) + " --role api,studio --port 0 2>" + err.string();
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream in(err);
    std::string first, second;
    std::getline(in, first);
    EXPECT_FALSE(std::getline(in, second));
    EXPECT_NE(first.find("--role"), std::string::npos);
    EXPECT_NE(first.find("studio"), std::string::npos);
    std::filesystem::remove(err);
}

TEST(TrustedProxy, TheForwardedClientCountsOnlyFromATrustedProxy)
{
    PortalProcess trusting({"--trust-proxy", "127.0.0.1/32"});
    PortalProcess wary({"--trust-proxy", "10.0.0.0/8"});
    // Behind the trusted proxy the client is the forwarded address: not loopback, so no operator.
    EXPECT_EQ(getForwarded(trusting.port(), "/metrics", "127.0.0.1, 203.0.113.9").status, 403);
    EXPECT_EQ(getForwarded(trusting.port(), "/metrics", "127.0.0.1").status, 200);
    // From a peer that is not a trusted proxy, the header is the client's own word and ignored.
    EXPECT_EQ(getForwarded(wary.port(), "/metrics", "203.0.113.9").status, 200);
    getForwarded(trusting.port(), "/l/00112233aabbccdd", "203.0.113.9");
    getForwarded(wary.port(), "/l/00112233aabbccdd", "198.51.100.4");
    // The request log names the client the limits use.
    const auto logged = [](PortalProcess& p, const std::string& text) {
        return testsupport::eventually([&] { return p.logText().find(text) != std::string::npos; }, 5s, 10ms);
    };
    EXPECT_TRUE(logged(trusting, "/l/00112233aabbccdd 404"));
    EXPECT_NE(trusting.logText().find("ms 203.0.113.9"), std::string::npos);
    EXPECT_TRUE(logged(wary, "/l/00112233aabbccdd 404"));
    EXPECT_EQ(wary.logText().find("198.51.100.4"), std::string::npos);
}

TEST(TrustedProxy, TheConnectionCapCountsEachForwardedClient)
{
    PortalProcess portal({"--dev", "--trust-proxy", "127.0.0.1/32", "--limit-connections-per-client", "2"});
    const auto key = signIn(portal.port(), "studio@example.org");
    const auto room = createRoom(portal.port(), key);
    const auto target = "/listen?room=" + room;
    // Every socket comes from the proxy's one address; the cap applies to the client each one names.
    std::vector<std::unique_ptr<ForwardedListener>> open;
    for (const char* client : {"203.0.113.9", "203.0.113.9", "198.51.100.4"})
    {
        open.push_back(std::make_unique<ForwardedListener>(portal.port(), target, client));
        EXPECT_EQ(open.back()->status, 101) << client;
    }
    EXPECT_EQ(ForwardedListener(portal.port(), target, "203.0.113.9").status, 503);
    EXPECT_EQ(ForwardedListener(portal.port(), target, "198.51.100.4").status, 101);
}
} // namespace
