// What anonymous listeners and stale keys can do to a broadcast, attacked over loopback: count floods,
// large texts, listeners that never read, connection and chat floods, frames sent with the upgrade
// request, replaced keys and texts cut inside a character.
#include "service/core/Text.h"
#include "tests/service/LocalPortal.h"
#include "tests/support/Eventually.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/StudioHello.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace portaltest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
const std::string hello48k = testsupport::studioHello();
const std::string nobody = R"({"type":"listeners","n":0,"flac":0,"opus":0})";

std::string countsText(int n, int flac, int opus)
{
    return "{\"type\":\"listeners\",\"n\":" + std::to_string(n) + ",\"flac\":" + std::to_string(flac) +
           ",\"opus\":" + std::to_string(opus) + "}";
}

bool isCounts(const WsMessage& m)
{
    return !m.binary && m.data.starts_with(R"({"type":"listeners")");
}

// A room with a studio that has said hello, on either harness.
struct Broadcast
{
    unsigned short port;
    std::string key;
    std::string id;
    std::unique_ptr<WsClient> studio;

    explicit Broadcast(unsigned short p)
        : port(p), key(signIn(p, "studio@example.org", "Studio")), id(createRoom(p, key)),
          studio(std::make_unique<WsClient>(p, "/ingest?room=" + id, key))
    {
        studio->sendText(hello48k);
    }
    std::unique_ptr<WsClient> listener(std::chrono::milliseconds readDelay = 0ms) const
    {
        return std::make_unique<WsClient>(port, "/listen?room=" + id, "", readDelay);
    }
    // Messages to the studio up to and including the first equal to want; empty if it never came.
    std::vector<WsMessage> studioUntil(const std::string& want, std::chrono::milliseconds timeout = 10000ms)
    {
        std::vector<WsMessage> seen;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            auto m = studio->next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!m)
                break;
            seen.push_back(*m);
            if (!m->binary && m->data == want)
                return seen;
        }
        return {};
    }
    // Sends a studio line and returns the lines the studio got before its own came back: the studio's
    // messages leave in order, so everything relayed earlier is in front of it.
    std::vector<std::string> chatBeforeFence()
    {
        studio->sendText(R"({"type":"chat","text":"fence"})");
        std::vector<std::string> lines;
        while (auto m = studio->nextOfType("chat", 5000ms))
        {
            const auto line = boost::json::parse(*m).as_object();
            if (line.at("staff").as_bool() && line.at("text") == "fence")
                return lines;
            lines.emplace_back(line.at("text").as_string());
        }
        ADD_FAILURE() << "the studio's own line never came back";
        return lines;
    }
};

// A raw loopback connection, for bytes no WebSocket client would send.
struct RawSocket
{
    asio::io_context ioc;
    tcp::socket socket{ioc};
    explicit RawSocket(unsigned short port)
    {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void write(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
    // Everything until the server closes (bounded by the server's own time-outs).
    std::string readAll()
    {
        std::string out;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(out), ec);
        return out;
    }
    std::string readUntil(const std::string& end)
    {
        std::string out;
        boost::system::error_code ec;
        asio::read_until(socket, asio::dynamic_buffer(out), end, ec);
        return out;
    }
};

// One masked client text frame.
std::string clientTextFrame(const std::string& payload)
{
    std::string out(1, static_cast<char>(0x81));
    if (payload.size() < 126)
        out += static_cast<char>(0x80 | payload.size());
    else
    {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

std::string upgradeRequest(const std::string& target, const std::string& bearer = "")
{
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!bearer.empty())
        req += "Authorization: Bearer " + bearer + "\r\n";
    return req + "\r\n";
}

// Polls the rooms' counters until done holds: how a test learns that the server has read every text.
breloportal::RoomHub::Stats statsWhen(LocalPortal& portal,
                                      const std::function<bool(const breloportal::RoomHub::Stats&)>& done)
{
    auto s = portal.stats();
    testsupport::eventually([&] { return done(s = portal.stats()); }, 20s, 5ms);
    return s;
}

std::uint64_t textsSent(int listeners, int each)
{
    return static_cast<std::uint64_t>(listeners) * static_cast<std::uint64_t>(each);
}

breloportal::ServiceLimits tightLimits()
{
    breloportal::ServiceLimits l;
    // Allowances that do not refill during a test: exactly the burst gets through.
    for (auto* r : {&l.listenerMessages, &l.addressMessages, &l.trackPicks, &l.chatPerListener,
                    &l.chatPerAddress, &l.chatPerRoom})
        *r = {0.001, 1000};
    return l;
}
} // namespace

// A listener flipping its track 2000 times made the studio's queue overflow and its ingest close.
TEST(PortalLimits, TrackFlippingSendsTheStudioFewCountsAndNeverClosesIt)
{
    PortalProcess portal;
    Broadcast room(portal.port());
    ASSERT_FALSE(room.studioUntil(nobody).empty());
    auto flipper = room.listener();
    ASSERT_FALSE(room.studioUntil(countsText(1, 1, 0)).empty());

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i)
        flipper->sendText(i % 2 ? R"({"type":"track","track":"flac"})"
                                : R"({"type":"track","track":"opus"})");
    ASSERT_TRUE(flipper->flush());
    flipper.reset(); // its close follows all its picks
    const auto seen = room.studioUntil(nobody, 30000ms);
    ASSERT_FALSE(seen.empty()) << "the studio must learn the room is empty again";
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    const auto counts = std::count_if(seen.begin(), seen.end(), isCounts);
    EXPECT_LE(counts, elapsedMs / 200 + 2) << "at most one count message each 200 ms";
    // Picks: 6 at once, then 2 a second; each accepted one changes the counts at most once.
    EXPECT_LE(counts, 6 + 2 * elapsedMs / 1000 + 2) << "picks beyond a few are refused";

    // The studio is still on: its chat comes back.
    EXPECT_TRUE(room.chatBeforeFence().empty());
    EXPECT_FALSE(room.studio->waitClosed(0ms));
}

// Four listeners sending 1 MiB texts stalled everyone's frames; a listener may only send small texts.
TEST(PortalLimits, ListenerTextsOverAFewKilobytesCloseOnlyTheSender)
{
    PortalProcess portal;
    Broadcast room(portal.port());
    auto fan = room.listener();
    ASSERT_TRUE(fan->nextOfType("history"));
    struct Case
    {
        const char* what;
        std::size_t bytes;
        bool closed;
        // While the sender is still writing, the reset that follows the close frame may overtake it.
        bool mayEndWithoutCloseFrame;
    };
    const std::vector<Case> cases = {
        {"a long chat line at the limit stays", 4096, false, false},
        {"one byte past the limit", 4097, true, false},
        {"a 1 MiB text", 1024 * 1024, true, true},
    };
    std::uint32_t seq = 0;
    for (const auto& c : cases)
    {
        auto sender = room.listener();
        ASSERT_TRUE(sender->nextOfType("history")) << c.what;
        const std::string head = R"({"type":"chat","name":"x","text":")";
        sender->sendText(head + std::string(c.bytes - head.size() - 2, 'y') + "\"}");
        // Frames sent after the text still reach the other listener, and the sender is let go.
        room.studio->sendBinary(flacFrame(++seq));
        std::optional<WsMessage> frame;
        while ((frame = fan->next(5000ms)) && !frame->binary)
        {
        }
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(frame->data, flacFrame(seq)) << c.what;
        const auto closed = sender->waitClosed(c.closed ? 5000ms : 300ms);
        EXPECT_EQ(closed.has_value(), c.closed) << c.what;
        if (closed && c.closed && !(c.mayEndWithoutCloseFrame && closed->first == 1006))
        {
            EXPECT_EQ(closed->first, 1009) << c.what << ": " << closed->second;
        }
    }
    EXPECT_FALSE(room.studio->waitClosed(0ms));
    EXPECT_FALSE(fan->waitClosed(0ms));
}

// Every listener's messages share allowances per connection, per address and per kind.
TEST(PortalLimits, ListenerMessagesAreRateLimitedPerConnectionAddressAndKind)
{
    struct Case
    {
        const char* what;
        breloportal::Rate breloportal::ServiceLimits::*rate;
        double burst;
        int listeners;
        int picksEach;
        std::uint64_t breloportal::RoomHub::Stats::*refused;
        std::uint64_t expectRefused;
    };
    using L = breloportal::ServiceLimits;
    using S = breloportal::RoomHub::Stats;
    const std::vector<Case> cases = {
        {"messages of one connection", &L::listenerMessages, 5, 1, 50, &S::listenerTextsRefused, 45},
        {"messages of one address", &L::addressMessages, 8, 2, 10, &S::listenerTextsRefused, 12},
        {"track picks of one connection", &L::trackPicks, 3, 1, 10, &S::trackPicksRefused, 7},
    };
    for (const auto& c : cases)
    {
        auto limits = tightLimits();
        (limits.*c.rate).burst = c.burst;
        LocalPortal portal(limits);
        Broadcast room(portal.port());
        std::vector<std::unique_ptr<WsClient>> fans;
        for (int i = 0; i < c.listeners; ++i)
        {
            fans.push_back(room.listener());
            ASSERT_TRUE(fans.back()->nextOfType("history")) << c.what;
        }
        for (auto& fan : fans)
            for (int i = 0; i < c.picksEach; ++i)
                fan->sendText(i % 2 ? R"({"type":"track","track":"flac"})"
                                    : R"({"type":"track","track":"opus"})");
        const auto sent = textsSent(c.listeners, c.picksEach);
        const auto stats = statsWhen(portal, [&](const auto& st) { return st.listenerTexts == sent; });
        ASSERT_EQ(stats.listenerTexts, sent) << c.what;
        EXPECT_EQ(stats.*c.refused, c.expectRefused) << c.what;
        EXPECT_FALSE(room.studio->waitClosed(0ms)) << c.what;
    }
}

// 150 connections from one address stored 85 lines a second: chat is limited per listener, per address
// and per room, and what is refused is neither stored nor relayed.
TEST(PortalLimits, ChatIsRateLimitedPerListenerAddressAndRoom)
{
    struct Case
    {
        const char* what;
        breloportal::Rate breloportal::ServiceLimits::*rate;
        double burst;
        int listeners;
        int linesEach;
        std::size_t relayed;
    };
    using L = breloportal::ServiceLimits;
    const std::vector<Case> cases = {
        {"per listener", &L::chatPerListener, 2, 1, 6, 2},
        {"per address", &L::chatPerAddress, 3, 6, 1, 3},
        {"per room", &L::chatPerRoom, 4, 6, 1, 4},
    };
    for (const auto& c : cases)
    {
        auto limits = tightLimits();
        (limits.*c.rate).burst = c.burst;
        LocalPortal portal(limits);
        Broadcast room(portal.port());
        ASSERT_TRUE(room.studio->nextOfType("history")) << c.what;
        std::vector<std::unique_ptr<WsClient>> fans;
        for (int i = 0; i < c.listeners; ++i)
        {
            fans.push_back(room.listener());
            ASSERT_TRUE(fans.back()->nextOfType("history")) << c.what;
        }
        for (auto& fan : fans)
            for (int i = 0; i < c.linesEach; ++i)
                fan->sendText(R"({"type":"chat","name":"Fan","text":"line"})");
        const auto sent = textsSent(c.listeners, c.linesEach);
        const auto stats = statsWhen(portal, [&](const auto& st) { return st.listenerTexts == sent; });
        ASSERT_EQ(stats.listenerTexts, sent) << c.what;
        EXPECT_EQ(stats.chatRefused, sent - c.relayed) << c.what;
        EXPECT_EQ(room.chatBeforeFence().size(), c.relayed) << c.what;
        // Only what was relayed is in the room's history.
        auto reader = room.listener();
        const auto history = boost::json::parse(reader->nextOfType("history").value_or("{}")).as_object();
        ASSERT_TRUE(history.contains("items")) << c.what;
        EXPECT_EQ(history.at("items").as_array().size(), c.relayed + 1) << c.what << " (and the fence)";
    }
}

// A listener that never reads held about 4 MB of kernel memory for as long as it liked.
TEST(PortalLimits, AListenerThatNeverReadsIsLetGoAfterTheStallTimeOut)
{
    auto limits = breloportal::ServiceLimits{};
    limits.writeStallMs = 1500;
    // The studio sends as fast as the fast listener takes frames, far faster than a real one.
    limits.ingestFrames = limits.ingestBytes = {1e9, 1e9};
    LocalPortal portal(limits);
    Broadcast room(portal.port());
    ASSERT_FALSE(room.studioUntil(nobody).empty());
    auto fast = room.listener();
    auto stuck = room.listener(std::chrono::hours(1)); // takes one message, then never reads again
    ASSERT_FALSE(room.studioUntil(countsText(2, 2, 0)).empty());

    // 60 KB frames, each sent once the fast listener has the one before, until the stuck one is gone.
    bool dropped = false;
    for (std::uint32_t seq = 1; seq <= 1000 && !dropped; ++seq)
    {
        room.studio->sendBinary(flacFrame(seq, 48000, 60000));
        std::optional<WsMessage> m;
        while ((m = fast->next(5000ms)) && !m->binary)
        {
        }
        ASSERT_TRUE(m) << "the fast listener stopped getting frames at " << seq;
        ASSERT_EQ(m->data.size(), flacFrame(seq, 48000, 60000).size());
        for (const auto& s : room.studio->drain())
            dropped = dropped || s.data == countsText(1, 1, 0);
    }
    if (!dropped)
        dropped = !room.studioUntil(countsText(1, 1, 0), 20000ms).empty();
    EXPECT_TRUE(dropped) << "the stuck listener must be let go";
    EXPECT_EQ(portal.stats().slowListenersDropped, 1u);
    EXPECT_FALSE(room.studio->waitClosed(0ms));
    EXPECT_FALSE(fast->waitClosed(0ms));
}

// 500 connections from one address were held open: past the cap (64 by default) an address is answered
// 503 at once.
TEST(PortalLimits, ConnectionsPerAddressAreCapped)
{
    PortalProcess portal;
    const auto cap = breloportal::ServiceLimits{}.connectionsPerAddress;
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (std::size_t i = 0; i < cap; ++i)
        idle.push_back(std::make_unique<RawSocket>(portal.port()));
    // The server takes connections in order: the next one finds all the idle ones counted.
    RawSocket extra(portal.port());
    EXPECT_TRUE(extra.readAll().starts_with("HTTP/1.1 503")) << "refused without reading the request";
    // A WebSocket client is refused as well (503, or a reset when its request crossed the refusal).
    EXPECT_NE(WsClient(portal.port(), "/listen?room=abc").handshakeStatus(), 101);

    idle.pop_back();
    // The freed place is given back once the server sees the close.
    auto status = [&]
    {
        try
        {
            return http(portal.port(), "GET", "/dev/outbox").status;
        }
        catch (const std::exception&)
        {
            return 0; // reset while refused
        }
    };
    int got = 0;
    for (int tries = 0; tries < 500 && got != 200; ++tries)
        got = status();
    EXPECT_EQ(got, 200);
}

// A frame sent in the same packet as the upgrade request was lost with the HTTP parser's buffer.
TEST(PortalLimits, AFrameSentWithTheUpgradeRequestIsKept)
{
    PortalProcess portal;
    Broadcast room(portal.port());
    ASSERT_TRUE(room.studio->nextOfType("history"));
    RawSocket early(portal.port());
    early.write(upgradeRequest("/listen?room=" + room.id) +
                clientTextFrame(R"({"type":"chat","name":"Early","text":"right behind the request"})"));
    EXPECT_TRUE(early.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
    const auto line = room.studio->nextOfType("chat");
    ASSERT_TRUE(line);
    EXPECT_EQ(boost::json::parse(*line).at("text"), "right behind the request");

    // The studio's hello in the same packet as its upgrade reaches listeners as well.
    auto fan = room.listener();
    ASSERT_TRUE(fan->nextOfType("history"));
    const std::string opusHello = testsupport::studioHello("opus");
    RawSocket studio(portal.port());
    studio.write(upgradeRequest("/ingest?room=" + room.id, room.key) + clientTextFrame(opusHello));
    EXPECT_TRUE(studio.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
    bool relayed = false;
    while (auto m = fan->next())
        if ((relayed = m->data == opusHello))
            break;
    EXPECT_TRUE(relayed);
}

// A second sign-in under the same computer name replaces the key; the ingest open with the old one ends.
TEST(PortalLimits, AReplacedKeyClosesItsOpenIngestWith4401)
{
    PortalProcess portal;
    Broadcast room(portal.port());
    ASSERT_TRUE(room.studio->nextOfType("history"));

    // Another computer's sign-in leaves the key valid.
    signIn(portal.port(), "studio@example.org", "Laptop");
    EXPECT_FALSE(room.studio->waitClosed(300ms));
    room.studio->sendText(R"({"type":"chat","text":"still on"})");
    EXPECT_TRUE(room.studio->nextOfType("chat"));

    const auto newKey = signIn(portal.port(), "studio@example.org", "Studio");
    const auto closed = room.studio->waitClosed(5000ms);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 4401);
    EXPECT_EQ(WsClient(portal.port(), "/ingest?room=" + room.id, room.key).handshakeStatus(), 401);
    WsClient again(portal.port(), "/ingest?room=" + room.id, newKey);
    EXPECT_EQ(again.handshakeStatus(), 101);
    EXPECT_TRUE(again.nextOfType("history"));
}

// A plugin text cut at 40 bytes split "é"; browsers must drop a socket that carries invalid UTF-8.
TEST(PortalLimits, AHelloIsRelayedAsValidUtf8)
{
    PortalProcess portal;
    Broadcast room(portal.port());
    ASSERT_TRUE(room.studio->nextOfType("history"));
    room.studio->sendText(R"({"hello":1,"sr":48000,"ch":2,"track":"flac","plugin":")" + std::string(39, 'v') +
                          "\xC3\xA9\"}");
    room.studio->sendText(R"({"type":"chat","text":"hello sent"})");
    ASSERT_TRUE(room.studio->nextOfType("chat"));
    auto fan = room.listener();
    const auto hello = fan->next();
    ASSERT_TRUE(hello);
    EXPECT_TRUE(breloportal::isUtf8(hello->data));
    EXPECT_EQ(boost::json::parse(hello->data).at("plugin").as_string(), std::string(39, 'v'));
    EXPECT_TRUE(fan->nextOfType("history")) << "the listener's socket stays open";
}

namespace
{
// User and system CPU time of a process so far, in clock ticks.
long cpuTicks(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long total = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            total += std::stol(field);
    return total;
}

std::size_t openFiles(int pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}
} // namespace

// With 300 idle sockets under a 256-descriptor limit the accept loop spun at full CPU and answered no one.
TEST(PortalLimits, OutOfDescriptorsTheAcceptLoopPausesAndRecovers)
{
    constexpr int maxFiles = 40; // below the per-address cap, so the descriptor limit is what bites
    PortalProcess portal({"--dev"}, maxFiles);
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 2 * maxFiles; ++i)
        idle.push_back(
            std::make_unique<RawSocket>(portal.port())); // the kernel completes them in the backlog
    testsupport::eventually([&] { return openFiles(portal.processId()) >= maxFiles; }, 20s, 10ms);
    ASSERT_GE(openFiles(portal.processId()), static_cast<std::size_t>(maxFiles))
        << "the portal is out of descriptors";

    // Every failed accept is logged. A pausing loop logs its fifth failure after about 1.5 s of
    // doubling pauses, having used next to no CPU; a spinning one logs thousands and burns a core.
    const auto failedAccepts = [&]
    {
        const auto log = portal.logText();
        std::size_t n = 0;
        for (auto at = log.find("accept: "); at != std::string::npos; at = log.find("accept: ", at + 1))
            ++n;
        return n;
    };
    const long before = cpuTicks(portal.processId());
    testsupport::eventually([&] { return failedAccepts() >= 5; }, 30s, 10ms);
    const long used = cpuTicks(portal.processId()) - before;
    const auto failures = failedAccepts();
    ASSERT_GE(failures, 5u) << portal.logText();
    // Pauses reach 1 s, so even a test held up for many seconds sees few more; a spin sees thousands.
    EXPECT_LT(failures, 40u) << "failed accepts logged while waiting for the fifth";
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks of CPU while the accept loop failed five times";

    idle.clear();
    int status = 0;
    for (int tries = 0; tries < 50 && status != 200; ++tries)
    {
        try
        {
            status = http(portal.port(), "GET", "/dev/outbox").status;
        }
        catch (const std::exception&)
        {
            status = 0;
        }
    }
    EXPECT_EQ(status, 200) << "the portal answers again once descriptors are free";
}

namespace
{
// Stalled listeners were let go by closing their socket under outstanding reads: a read started after
// that met "Bad file descriptor", and a descriptor number reused by a new connection could have been
// read or written for the old one. Stalled listeners that keep sending are let go while others
// connect; every listener gets only the studio's frames, in order, and nothing meets a closed socket.
TEST(PortalLimits, StalledListenersAreLetGoWhileOthersConnectWithoutTouchingAClosedSocket)
{
    auto limits = breloportal::ServiceLimits{};
    limits.writeStallMs = 200;
    limits.connectionsPerAddress = 1000;
    // The studio sends as fast as the listeners take frames, far faster than a real one.
    limits.ingestFrames = limits.ingestBytes = {1e9, 1e9};
    LocalPortal portal(limits);
    Broadcast room(portal.port());
    ASSERT_FALSE(room.studioUntil(nobody).empty());
    auto fast = room.listener();
    std::vector<std::unique_ptr<WsClient>> stuck, joined;
    constexpr std::uint64_t wanted = 12;
    std::uint32_t seq = 0;
    // Each new listener's first frame, and every frame of the one that stays, must be the studio's.
    const auto expectFramesOf = [&](WsClient& l, std::uint32_t from, std::uint32_t to, const char* who)
    {
        for (auto want = from; want <= to;)
        {
            const auto m = l.next(5000ms);
            ASSERT_TRUE(m) << who << " got no frame " << want;
            if (!m->binary)
                continue;
            ASSERT_EQ(m->data, flacFrame(want, 48000, 30000)) << who << " frame " << want;
            ++want;
        }
    };
    std::uint32_t fastSeen = 0;
    for (int round = 0; round < 400 && portal.stats().slowListenersDropped < wanted; ++round)
    {
        if (round % 8 == 0)
        {
            // Some never read again; some read again about when they are let go, so that their
            // writes finish in the same moment as the time-out.
            stuck.push_back(room.listener(round % 16 == 0 ? std::chrono::milliseconds(std::chrono::hours(1))
                                                          : std::chrono::milliseconds(limits.writeStallMs)));
            joined.push_back(room.listener());
        }
        for (auto& s : stuck)
            s->sendText(R"({"type":"chat","text":"still here"})");
        room.studio->sendBinary(flacFrame(++seq, 48000, 30000));
        expectFramesOf(*fast, fastSeen + 1, seq, "the listener that stays");
        if (HasFatalFailure())
            return;
        fastSeen = seq;
        room.studio->drain();
    }
    EXPECT_GE(portal.stats().slowListenersDropped, wanted);
    // A listener that joined midway reads on from where it came in, byte for byte.
    room.studio->sendBinary(flacFrame(++seq, 48000, 30000));
    for (auto& j : joined)
    {
        std::optional<WsMessage> m;
        while ((m = j->next(5000ms)) && (!m->binary || m->data != flacFrame(seq, 48000, 30000)))
            ASSERT_TRUE(!m->binary || m->data.size() == flacFrame(1, 48000, 30000).size())
                << "a frame that is not the studio's";
        EXPECT_TRUE(m) << "a joined listener lost the stream";
    }
    // Letting go of a listener is the ordinary end of its connection: no read or write fails otherwise.
    const auto log = portal.logText();
    EXPECT_EQ(log.find("Bad file descriptor"), std::string::npos) << log;
    EXPECT_EQ(log.find("websocket read"), std::string::npos) << log;
    EXPECT_EQ(log.find("websocket write"), std::string::npos) << log;
}
} // namespace

namespace
{
// One studio sent 2110 frames/s of 64 KB and all of it was relayed. Past its rate (here a small one)
// a studio is closed with 1008 and counted; the room goes on with the next studio connection.
TEST(PortalLimits, AStudioBeyondItsFrameRateIsClosedAndTheRoomGoesOnWithTheNext)
{
    auto limits = breloportal::ServiceLimits{};
    limits.ingestFrames = {20, 40};
    LocalPortal portal(limits);
    Broadcast room(portal.port());
    ASSERT_FALSE(room.studioUntil(nobody).empty());
    auto listener = room.listener();
    ASSERT_FALSE(room.studioUntil(countsText(1, 1, 0)).empty());
    // Far more than the burst in one go: the sender cannot wait for the bucket.
    std::uint32_t seq = 0;
    for (; seq < 400 && !room.studio->waitClosed(0ms); ++seq)
        room.studio->sendBinary(flacFrame(seq + 1, 48000, 2000));
    const auto closed = room.studio->waitClosed(5000ms);
    ASSERT_TRUE(closed) << "sent " << seq;
    EXPECT_EQ(closed->first, 1008) << closed->second;
    EXPECT_EQ(portal.stats().ingestsOverRate, 1u);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return portal.logText().find("studio over its rate room=" + room.id) != std::string::npos; },
        5s));
    // Nothing past the burst reached the listener.
    std::size_t frames = 0;
    while (const auto m = listener->next(300ms))
        frames += m->binary ? 1 : 0;
    EXPECT_LE(frames, 40u);
    EXPECT_GT(frames, 0u);
    // The next connection of the studio broadcasts to the same listener.
    WsClient again(room.port, "/ingest?room=" + room.id, room.key);
    again.sendText(hello48k);
    again.sendBinary(flacFrame(1000, 48000, 2000));
    std::optional<WsMessage> m;
    while ((m = listener->next(5000ms)) && (!m->binary))
    {
    }
    ASSERT_TRUE(m) << "the room did not go on";
    EXPECT_EQ(m->data, flacFrame(1000, 48000, 2000));
    EXPECT_FALSE(listener->waitClosed(0ms));
}
} // namespace
