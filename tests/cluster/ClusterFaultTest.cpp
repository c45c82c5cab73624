// The portal as a cluster behind its front door, under the faults an operator meets: an edge or the
// ingest holding the studio killed, nats-server restarted, PostgreSQL stopped while streams run.
// Listeners and studios speak to the front door only, as they would in production.
#include "tests/cluster/Cluster.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/StudioHello.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include <csignal>

using namespace clustertest;
using namespace portaltest;
using namespace std::chrono_literals;

namespace
{
const std::string hello48k = testsupport::studioHello();

std::uint32_t sequenceOf(const WsMessage& m)
{
    std::uint32_t seq = 0;
    if (m.binary && m.data.size() >= 5)
        std::memcpy(&seq, m.data.data() + 1, 4);
    return seq;
}

// A studio speaking the ingest protocol directly: a hello, then a frame every 40 ms from its own
// thread (the pace of a real one) until it is destroyed.
class PacedStudio
{
public:
    PacedStudio(unsigned short port, const std::string& room, const std::string& key)
        : socket(port, "/ingest?room=" + room, key)
    {
        socket.sendText(hello48k);
        feeder = std::thread(
            [this]
            {
                // Bounded: at most 20 minutes of frames.
                for (std::uint32_t seq = 1; seq < 30000 && !stopping; ++seq)
                {
                    socket.sendBinary(flacFrame(seq));
                    sent = seq;
                    std::this_thread::sleep_for(40ms);
                }
            });
    }
    ~PacedStudio()
    {
        stopping = true;
        feeder.join();
    }
    std::uint32_t lastSent() const { return sent; }
    WsClient& ws() { return socket; }

private:
    WsClient socket;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint32_t> sent{0};
    std::thread feeder; // last: starts once the socket is up
};

// True once a frame later than `after` arrives; a hello must come before the first frame when
// helloFirst is set (a listener that has just joined).
bool hearsFramesAfter(WsClient& listener, std::uint32_t after, bool helloFirst = false)
{
    bool helloSeen = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        auto m = listener.next(5s);
        if (!m)
            continue;
        if (!m->binary)
        {
            helloSeen = helloSeen || m->data.find("\"hello\"") != std::string::npos;
            continue;
        }
        if (helloFirst && !helloSeen)
            return false;
        if (sequenceOf(*m) > after)
            return true;
    }
    return false;
}

// The studio's latest listener count ("n" of the newest counts message), -1 before any.
class CountWatch
{
public:
    explicit CountWatch(WsClient& s) : studio(s) {}
    int latest()
    {
        for (auto& m : studio.drain())
            if (!m.binary && m.data.find("\"type\":\"listeners\"") != std::string::npos)
                n = static_cast<int>(boost::json::parse(m.data).as_object().at("n").as_int64());
        return n;
    }

private:
    WsClient& studio;
    int n = -1;
};

// How many texts holding needle arrive before the first one holding "marker"; -1 if it never comes.
int countUntilMarker(WsClient& c, const std::string& needle)
{
    int n = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        auto m = c.next(5s);
        if (!m || m->binary)
            continue;
        if (m->data.find("marker") != std::string::npos)
            return n;
        n += m->data.find(needle) != std::string::npos;
    }
    return -1;
}

// True once a text holding needle arrives (other messages are passed over).
bool receives(WsClient& c, const std::string& needle)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
        if (auto m = c.next(5s); m && !m->binary && m->data.find(needle) != std::string::npos)
            return true;
    return false;
}

std::int64_t msSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

// Listeners an edge holds, from its own metrics (loopback may read them).
int listenersOn(unsigned short port)
{
    const auto text = http(port, "GET", "/metrics").body;
    int n = 0;
    for (std::size_t at = text.find("\nbrelo_listeners{"); at != std::string::npos;
         at = text.find("\nbrelo_listeners{", at + 1))
        n += std::stoi(text.substr(text.find("} ", at) + 2));
    return n;
}

struct LiveRoom
{
    Cluster cluster;
    unsigned short front = cluster.frontPort();
    std::string key = signIn(front, "cluster@example.org", "Studio");
    std::string room = createRoom(front, key, "Cluster show");
    std::unique_ptr<WsClient> listener() { return std::make_unique<WsClient>(front, "/listen?room=" + room); }
};
} // namespace

TEST(ClusterFaults, KilledEdgeLosesOnlyItsListenersAndTheyComeBackThroughTheFrontDoor)
{
    LiveRoom live;
    PacedStudio studio(live.front, live.room, live.key);
    CountWatch counts(studio.ws());
    std::vector<std::unique_ptr<WsClient>> listeners;
    for (int i = 0; i < 4; ++i)
        listeners.push_back(live.listener());
    for (auto& l : listeners)
        ASSERT_TRUE(hearsFramesAfter(*l, 0, true));
    ASSERT_TRUE(eventually([&] { return counts.latest() == 4; }));

    // haproxy spreads by least connections, so edge1 holds some of the four and edge2 the rest.
    const int onEdge1 = listenersOn(live.cluster.portOf("edge1"));
    ASSERT_GT(onEdge1, 0);
    ASSERT_LT(onEdge1, 4);
    const auto killedAt = std::chrono::steady_clock::now();
    live.cluster.kill9("edge1");
    // The dead edge stops reporting and drops out of the sum.
    EXPECT_TRUE(eventually([&] { return counts.latest() == 4 - onEdge1; }));
    const auto countMs = msSince(killedAt);
    std::set<std::size_t> dropped;
    ASSERT_TRUE(eventually(
        [&]
        {
            for (std::size_t i = 0; i < listeners.size(); ++i)
                if (listeners[i]->waitClosed(1ms))
                    dropped.insert(i);
            return dropped.size() == static_cast<std::size_t>(onEdge1);
        }));
    for (std::size_t i = 0; i < listeners.size(); ++i)
    {
        if (dropped.count(i) == 0)
        {
            EXPECT_TRUE(hearsFramesAfter(*listeners[i], studio.lastSent())) << "listener " << i;
        }
    }

    // The page reconnects through the front door, which now sends it to the edge that is left.
    std::int64_t slowestBackMs = 0;
    for (auto i : dropped)
    {
        const auto reconnectAt = std::chrono::steady_clock::now();
        listeners[i] = live.listener();
        EXPECT_EQ(listeners[i]->handshakeStatus(), 101);
        EXPECT_TRUE(hearsFramesAfter(*listeners[i], studio.lastSent(), true)) << "listener " << i;
        slowestBackMs = std::max(slowestBackMs, msSince(reconnectAt));
    }
    // Measured, not judged here: the operator's targets are 3 s for the count and 2 s for the audio.
    RecordProperty("count_right_after_kill_ms", std::to_string(countMs));
    RecordProperty("audio_back_after_reconnect_ms", std::to_string(slowestBackMs));
    std::printf("count right %lld ms after the kill; audio back %lld ms after a reconnect\n",
                static_cast<long long>(countMs), static_cast<long long>(slowestBackMs));
    EXPECT_TRUE(eventually([&] { return counts.latest() == 4; }));
}

TEST(ClusterFaults, ChatFromOneEdgeReachesTheStudioAndTheOtherEdgeOnce)
{
    LiveRoom live;
    PacedStudio studio(live.front, live.room, live.key);
    auto a = live.listener();
    auto b = live.listener(); // least connections: the other edge
    ASSERT_TRUE(hearsFramesAfter(*a, 0, true));
    ASSERT_TRUE(hearsFramesAfter(*b, 0, true));
    ASSERT_NE(live.cluster.logOf("edge1").find("ws open"), std::string::npos);
    ASSERT_NE(live.cluster.logOf("edge2").find("ws open"), std::string::npos);

    a->sendText(R"({"type":"chat","name":"Ann","text":"from edge A"})");
    ASSERT_TRUE(receives(studio.ws(), "from edge A"));
    // The studio's answer comes after Ann's line on every path (a listener may chat once a second, so
    // the marker is the studio's): once it is in, any second copy of her line would be too.
    studio.ws().sendText(R"({"type":"chat","text":"marker"})");
    EXPECT_EQ(countUntilMarker(*b, "from edge A"), 1);
    EXPECT_EQ(countUntilMarker(*a, "from edge A"), 1);
    int again = 0;
    for (auto& m : studio.ws().drain())
        again += !m.binary && m.data.find("from edge A") != std::string::npos;
    EXPECT_EQ(again, 0) << "the studio got the line twice";
}

TEST(ClusterFaults, RestartedBusCarriesTheStreamAgainWithoutRestartingThePortal)
{
    LiveRoom live;
    PacedStudio studio(live.front, live.room, live.key);
    auto listener = live.listener();
    ASSERT_TRUE(hearsFramesAfter(*listener, 0, true));
    const int edgePid = live.cluster.pidOf("edge1");

    live.cluster.restartBus();
    // The same sockets: neither the studio nor the listener noticed more than a gap.
    EXPECT_TRUE(hearsFramesAfter(*listener, studio.lastSent()));
    EXPECT_EQ(live.cluster.pidOf("edge1"), edgePid);
    EXPECT_EQ(::kill(edgePid, 0), 0) << "the edge must not have restarted";
}

TEST(ClusterFaults, StoppedDatabaseRefusesTheApiButStreamsAndChatGoOn)
{
    LiveRoom live;
    PacedStudio studio(live.front, live.room, live.key);
    auto listener = live.listener();
    ASSERT_TRUE(hearsFramesAfter(*listener, 0, true));

    live.cluster.stopStore();
    EXPECT_TRUE(eventually(
        [&] {
            return http(live.front, "POST", "/api/brelo/rooms", R"({"name":"Second"})", live.key).status ==
                   503;
        }));
    EXPECT_TRUE(hearsFramesAfter(*listener, studio.lastSent()));
    listener->sendText(R"({"type":"chat","name":"Ann","text":"while the database is away"})");
    EXPECT_TRUE(receives(studio.ws(), "while the database is away"));
    // Each edge stays in service (haproxy keeps it) and takes new listeners of the live room, also
    // the edge that never had one.
    for (const auto* edge : {"edge1", "edge2"})
    {
        SCOPED_TRACE(edge);
        const auto health = http(live.cluster.portOf(edge), "GET", "/healthz");
        EXPECT_EQ(health.status, 200);
        EXPECT_NE(health.body.find("degraded"), std::string::npos) << health.body;
        WsClient late(live.cluster.portOf(edge), "/listen?room=" + live.room);
        EXPECT_EQ(late.handshakeStatus(), 101);
        EXPECT_TRUE(hearsFramesAfter(late, studio.lastSent(), true));
        // Its page too, from the edge itself.
        EXPECT_EQ(http(live.cluster.portOf(edge), "GET", "/l/" + live.room).status, 200);
    }
    // And through the front door, which sends the page to the edges.
    EXPECT_EQ(http(live.front, "GET", "/l/" + live.room).status, 200);
    EXPECT_EQ(http(live.front, "GET", "/listen/listen.js").status, 200);

    live.cluster.startStore();
    EXPECT_TRUE(eventually(
        [&] {
            return http(live.front, "POST", "/api/brelo/rooms", R"({"name":"Second"})", live.key).status ==
                   200;
        }));
}

// A studio's chat line said while nats-server is down reaches every listener on every edge once
// the bus is back, exactly once.
TEST(ClusterFaults, ChatSaidDuringABusRestartReachesEveryListenerOnce)
{
    LiveRoom live;
    WsClient studio(live.front, "/ingest?room=" + live.room, live.key);
    studio.sendText(hello48k);
    std::vector<std::unique_ptr<WsClient>> listeners;
    for (const auto* edge : {"edge1", "edge2"})
        listeners.push_back(
            std::make_unique<WsClient>(live.cluster.portOf(edge), "/listen?room=" + live.room));
    // Both edges hear the room once their tallies reach the studio.
    CountWatch counts(studio);
    ASSERT_TRUE(eventually([&] { return counts.latest() == 2; }));
    studio.sendText(R"({"type":"chat","text":"before"})");
    for (auto& l : listeners)
        ASSERT_TRUE(receives(*l, "before"));

    live.cluster.stopBus();
    studio.sendText(R"({"type":"chat","text":"during the restart"})");
    live.cluster.startBus();
    studio.sendText(R"({"type":"chat","text":"marker"})");
    for (auto& l : listeners)
        EXPECT_EQ(countUntilMarker(*l, "during the restart"), 1);
}

// A room that ended while the bus was down, whose "ended" died with the api that said it, still
// ends for the edges' listeners once the bus is back: the edges ask the store.
TEST(ClusterFaults, ARoomThatEndedWhileTheBusWasDownEndsForItsListeners)
{
    LiveRoom live;
    PacedStudio studio(live.front, live.room, live.key);
    auto listener = live.listener();
    ASSERT_TRUE(hearsFramesAfter(*listener, 0, true));

    live.cluster.stopBus();
    ASSERT_EQ(http(live.front, "POST", "/api/brelo/rooms/" + live.room + "/end", "{}", live.key).status, 200);
    live.cluster.kill9("api1");
    const auto back = std::chrono::steady_clock::now();
    live.cluster.startBus();
    EXPECT_TRUE(receives(*listener, "\"ended\""));
    EXPECT_LT(msSince(back), 10000);
    const auto said = [&](const char* edge)
    { return live.cluster.logOf(edge).find("ended while this edge was away") != std::string::npos; };
    EXPECT_TRUE(said("edge1") || said("edge2"));
}

// Started as the README starts it (no --dev, no mail server): the script says codes cannot be sent
// and how to change that, and a code request is refused 503 rather than seeming to work.
TEST(ClusterFaults, WithoutMailOrDevTheClusterSaysCodesCannotBeSent)
{
    Cluster cluster(1, false);
    const auto out = cluster.scriptOutput();
    EXPECT_NE(out.find("no mail server is configured: sign-in codes cannot be sent"), std::string::npos)
        << out;
    EXPECT_NE(out.find("--dev"), std::string::npos) << out;
    const auto asked =
        http(cluster.frontPort(), "POST", "/api/brelo/login/request", R"({"email":"someone@example.org"})");
    EXPECT_EQ(asked.status, 503) << asked.body;
}

#ifdef BRELO_STUDIO_EXE
namespace
{
// The headless studio: the real processor and link, signing in through the front door's outbox.
class StudioProcess
{
public:
    StudioProcess(const Cluster& cluster, unsigned short front)
        : process(logged(cluster.folder(), "studio.log"))
    {
        const auto base = "http://127.0.0.1:" + std::to_string(front);
        process->launch({BRELO_STUDIO_EXE, "--base", base, "--email", "killed-ingest@example.org", "--name",
                         "Ingest fault", "--format", "lossless", "--seconds", "600"});
    }
    std::string output() const { return process->stdoutText(); }
    // The room id from the printed listening link, empty before it is printed.
    std::string room() const
    {
        const auto text = output();
        const auto at = text.find("/l/");
        return at == std::string::npos ? "" : text.substr(at + 3, text.find_first_of("\r\n ", at) - at - 3);
    }

private:
    std::unique_ptr<testsupport::ServiceProcess> process;
};

bool holdsTheStudio(unsigned short port)
{
    return http(port, "GET", "/metrics").body.find("\nbrelo_studios_connected 1") != std::string::npos;
}
} // namespace

TEST(ClusterFaults, KilledIngestHandsTheStudioToTheOtherIngestAndListenersHearItAgain)
{
    Cluster cluster;
    StudioProcess studio(cluster, cluster.frontPort());
    ASSERT_TRUE(eventually([&] { return studio.output().find("status: ON AIR, ") != std::string::npos; }))
        << studio.output();
    ASSERT_FALSE(studio.room().empty());
    WsClient listener(cluster.frontPort(), "/listen?room=" + studio.room());
    ASSERT_TRUE(hearsFramesAfter(listener, 0, true));

    std::string holder, other;
    ASSERT_TRUE(eventually(
        [&]
        {
            holder = holdsTheStudio(cluster.portOf("api1"))      ? "api1"
                     : holdsTheStudio(cluster.portOf("ingest2")) ? "ingest2"
                                                                 : "";
            return !holder.empty();
        }));
    other = holder == "api1" ? "ingest2" : "api1";
    const auto linesBefore = studio.output().size();
    cluster.kill9(holder);

    // The link notices, backs off and reconnects through the front door to the ingest that is left.
    ASSERT_TRUE(eventually(
        [&] { return studio.output().find("status: CONNECTING, ", linesBefore) != std::string::npos; }))
        << studio.output();
    ASSERT_TRUE(eventually([&] { return holdsTheStudio(cluster.portOf(other)); })) << studio.output();
    listener.drain();
    EXPECT_TRUE(hearsFramesAfter(listener, 0)) << "no audio after the studio moved to " << other;
}
#endif
