// Rooms spread over processes, with the in-memory bus: one ingest, two edges (and an api or a
// second ingest where the case needs one) in one test, with fake sockets and the clock advanced.
#include "service/bus/MemoryBus.h"
#include "service/cluster/BusRooms.h"
#include "service/cluster/EdgeRelay.h"
#include "service/cluster/IngestRelay.h"
#include "service/cluster/RoomWire.h"
#include "service/store/SqliteStore.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/StudioHello.h"

#include <array>
#include <boost/json.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sstream>
#include <unistd.h>

using namespace breloportal;

namespace
{
struct Sent
{
    bool binary = false;
    std::string data;
};

// A socket as the rooms see it: keeps what it was sent and how it was closed.
class FakePeer final : public Peer
{
public:
    // Anything sent after the close is dropped, so what a test finds in got arrived while the
    // socket was still open.
    void send(std::shared_ptr<const std::string> data, bool binary) override
    {
        if (!closedWith)
            got.push_back(Sent{binary, *data});
    }
    // Counts go to their own list and not into got, so the number of regular count updates never
    // disturbs the checks on texts and frames.
    void sendCounts(std::string text) override { counts.push_back(std::move(text)); }
    void close(std::uint16_t code, const std::string& reason) override
    {
        // Only the first close is kept. A later one with another code cannot hide the reason the
        // peer was really closed for.
        if (!closedWith)
            closedWith = std::make_pair(code, reason);
    }

    std::vector<std::string> texts(const std::string& type) const
    {
        std::vector<std::string> out;
        for (const auto& m : got)
            if (!m.binary && typeOf(m.data) == type)
                out.push_back(m.data);
        return out;
    }
    std::vector<std::string> frames() const
    {
        std::vector<std::string> out;
        for (const auto& m : got)
            if (m.binary)
                out.push_back(m.data);
        return out;
    }
    // The listener counts last sent, as {n, flac, opus}.
    std::array<std::int64_t, 3> lastCounts() const
    {
        // The -1 tells "never heard a count" from a real count of zero.
        if (counts.empty())
            return {-1, -1, -1};
        const auto o = boost::json::parse(counts.back()).as_object();
        return {o.at("n").as_int64(), o.at("flac").as_int64(), o.at("opus").as_int64()};
    }
    static std::string typeOf(const std::string& text)
    {
        boost::system::error_code ec;
        const auto v = boost::json::parse(text, ec);
        if (ec || !v.is_object())
            return {};
        // The hello carries no "type" field and is known by its "hello" key, so it is looked for
        // first. Text that is not a JSON object, or whose type is not a string, gets an empty
        // name.
        if (v.as_object().contains("hello"))
            return "hello";
        const auto* t = v.as_object().if_contains("type");
        return t && t->is_string() ? std::string(t->as_string()) : std::string();
    }

    std::vector<Sent> got;
    std::vector<std::string> counts;
    std::optional<std::pair<std::uint16_t, std::string>> closedWith;
};

// One process's connection to the bus, which the test can cut (nothing goes out or comes in) and
// bring back (the client's reconnect count goes up, as after a real outage).
class CuttableBus final : public Bus
{
public:
    explicit CuttableBus(Bus& b) : inner(b) {}
    void publish(const std::string& subject, std::string_view data) override
    {
        if (!cut)
            inner.publish(subject, data);
    }
    SubscriptionId subscribe(const std::string& subject, Handler handler) override
    {
        return inner.subscribe(subject,
                               [this, handler](const std::string& s, const auto& d)
                               {
                                   if (!cut)
                                       handler(s, d);
                               });
    }
    void unsubscribe(SubscriptionId id) override { inner.unsubscribe(id); }
    BusStats stats() const override
    {
        auto out = inner.stats();
        out.reconnects = reconnects;
        out.connected = !cut;
        return out;
    }
    void sever() { cut = true; }
    void restore()
    {
        cut = false;
        ++reconnects;
    }

private:
    Bus& inner;
    bool cut = false;
    std::uint64_t reconnects = 0;
};

const std::string helloFlac = testsupport::studioHello();

class BusRelayTest : public ::testing::Test
{
protected:
    BusRelayTest() : scratch("brelo-bus"), store(scratch / "portal.db")
    {
        store.ensureAccount("studio@example.org");
        store.putDevice("studio@example.org", "Studio Mac", keyHash, clock.nowMs());
        store.putDevice("studio@example.org", "Laptop", otherKeyHash, clock.nowMs());
        store.addRoom(RoomRecord{roomId, "studio@example.org", "Night show", clock.nowMs(), 0, 0});
    }

    // Delivers everything on the bus, and what those deliveries publish in turn.
    void settle()
    {
        // After a poll that runs out of work the context counts as stopped, and the next poll
        // would return at once without delivering anything. poll also runs handlers queued by the
        // handlers it runs, but does not wait for new ones.
        ioc.restart();
        ioc.poll();
    }
    // Advances the clock in steps, each with the regular ticks of every side and the deliveries.
    void pass(std::int64_t ms, std::vector<EdgeRelay*> edges)
    {
        // Time moves in steps of 250 ms, so pass(500) makes two rounds and an ms that is no
        // multiple of 250 is rounded up. The caller names the edges to tick; one left out behaves
        // like a process that has gone silent.
        for (std::int64_t done = 0; done < ms; done += 250)
        {
            clock.advance(250);
            for (auto* e : edges)
                e->tick();
            // The edges' reports have to arrive before the ingest ticks, or it would sum the
            // figures of the step before. The second settle carries what the ingest then publishes
            // back to the edges within the same step.
            settle();
            ingest.tick();
            settle();
        }
    }
    // Settles before returning, so other relays have already heard of this studio. A test that
    // needs two studios at the same moment must call opened itself.
    std::shared_ptr<FakePeer> studioAt(IngestRelay& at, const std::string& key)
    {
        auto peer = std::make_shared<FakePeer>();
        at.opened(peer, roomId, key);
        settle();
        return peer;
    }
    std::shared_ptr<FakePeer> listenerAt(EdgeRelay& at, const std::string& address = "192.0.2.1")
    {
        auto peer = std::make_shared<FakePeer>();
        at.opened(peer, roomId, address);
        settle();
        return peer;
    }

    testsupport::ScratchFolder scratch;
    boost::asio::io_context ioc;
    MemoryBus bus{ioc};
    SqliteStore store;
    Clock clock;
    const std::string keyHash = std::string(64, 'a');
    const std::string otherKeyHash = std::string(64, 'b');
    const std::string roomId = "00112233aabbccdd";
    IngestRelay ingest{bus, store, clock, "ingest-1"};
    EdgeRelay edgeA{bus, store, clock, ServiceLimits{}, "edge-a"};
    EdgeRelay edgeB{bus, store, clock, ServiceLimits{}, "edge-b"};
};

TEST_F(BusRelayTest, ListenersOnBothEdgesGetTheHelloFirstAndEveryFrameByteForByte)
{
    // This listener joins before there is a studio, so its hello can only come from the live
    // stream and not from a request made on joining.
    auto early = listenerAt(edgeA);
    auto studio = studioAt(ingest, keyHash);
    ingest.text(studio.get(), helloFlac);
    std::vector<std::string> sent;
    for (std::uint32_t seq = 0; seq < 5; ++seq)
    {
        sent.push_back(portaltest::flacFrame(seq, 48000, 300 + seq));
        ingest.binary(studio.get(), std::make_shared<const std::string>(sent.back()));
    }
    settle();
    EXPECT_EQ(early->frames(), sent);
    ASSERT_EQ(early->texts("hello").size(), 1u);

    // Edge B takes its first listener mid-stream: a frame already on its way arrives before the
    // hello the edge asked for, and must not reach the listener.
    auto late = std::make_shared<FakePeer>();
    // There is no settle between the join and the next frame. The edge's request for the hello and
    // frame 5 are both waiting when deliveries start, so the ingest answers only after that frame
    // is on the bus, and edge B sees the frame before the hello.
    edgeB.opened(late, roomId, "192.0.2.2");
    const auto inFlight = portaltest::flacFrame(5);
    ingest.binary(studio.get(), std::make_shared<const std::string>(inFlight));
    settle();
    std::vector<std::string> after;
    for (std::uint32_t seq = 6; seq < 9; ++seq)
    {
        after.push_back(portaltest::flacFrame(seq, 48000, 500));
        ingest.binary(studio.get(), std::make_shared<const std::string>(after.back()));
    }
    settle();

    ASSERT_EQ(late->texts("hello").size(), 1u);
    EXPECT_EQ(late->texts("hello")[0], early->texts("hello")[0]);
    // got.size() means "no frame found yet", which lets the loop keep the first frame and pass
    // over later ones. helloAt needs no such mark, because the check above has already made sure
    // of exactly one hello.
    std::size_t helloAt = 0, firstFrameAt = late->got.size();
    for (std::size_t i = 0; i < late->got.size(); ++i)
    {
        if (!late->got[i].binary && FakePeer::typeOf(late->got[i].data) == "hello")
            helloAt = i;
        if (late->got[i].binary && firstFrameAt == late->got.size())
            firstFrameAt = i;
    }
    EXPECT_LT(helloAt, firstFrameAt);
    EXPECT_EQ(late->frames(), after);
    // The early listener heard the one re-sent hello as nothing new.
    EXPECT_EQ(early->texts("hello").size(), 1u);
    // The early listener also gets the frame the late one was spared: five frames, then frame 5,
    // then three more, in the order they were sent.
    sent.push_back(inFlight);
    sent.insert(sent.end(), after.begin(), after.end());
    EXPECT_EQ(early->frames(), sent);
}

TEST_F(BusRelayTest, EachListenerGetsOnlyItsTrack)
{
    auto flac = listenerAt(edgeA);
    auto opus = listenerAt(edgeB);
    auto studio = studioAt(ingest, keyHash);
    ingest.text(studio.get(), helloFlac);
    // Only this listener asks for a track. The other sends nothing and is still expected to get
    // flac alone.
    edgeB.text(opus.get(), R"({"type":"track","track":"opus"})");
    settle();
    const auto f = portaltest::flacFrame(1), o = portaltest::opusFrame(1);
    ingest.binary(studio.get(), std::make_shared<const std::string>(f));
    ingest.binary(studio.get(), std::make_shared<const std::string>(o));
    settle();
    EXPECT_EQ(flac->frames(), std::vector<std::string>{f});
    EXPECT_EQ(opus->frames(), std::vector<std::string>{o});
}

TEST_F(BusRelayTest, MalformedFramesNeverReachTheBus)
{
    std::vector<std::string> onBus;
    // Listens on the bus directly and not through an edge, since an edge could filter bad frames
    // itself and hide that the ingest had let them through.
    bus.subscribe(wire::room(roomId, "frame"),
                  [&](const std::string&, const auto& data) { onBus.push_back(*data); });
    auto studio = studioAt(ingest, keyHash);
    ingest.text(studio.get(), helloFlac);
    const auto good = portaltest::flacFrame(1);
    auto badTrack = good;
    // Only the first byte differs from the good frame, so a refusal can come from nothing else.
    badTrack[0] = 9;
    // A frame of two bytes, one with a wrong first byte and one of 70000 bytes, each to be
    // refused. The good frame goes last, to show that refusals do not stop the studio's stream.
    for (const auto& bytes : {std::string("\x03\x01", 2), badTrack, std::string(70000, '\x03'), good})
        ingest.binary(studio.get(), std::make_shared<const std::string>(bytes));
    settle();
    EXPECT_EQ(onBus, std::vector<std::string>{good});
    EXPECT_EQ(ingest.stats().framesRefused, 3u);
    // framesIn counts refused frames as well: three refused and one passed on make four.
    EXPECT_EQ(ingest.stats().framesIn, 4u);
}

TEST_F(BusRelayTest, CountsAreSummedOverEdgesAndASilentEdgeDropsOutAfterThreeSeconds)
{
    auto studio = studioAt(ingest, keyHash);
    ingest.text(studio.get(), helloFlac);
    auto a1 = listenerAt(edgeA), a2 = listenerAt(edgeA, "192.0.2.7");
    edgeA.text(a2.get(), R"({"type":"track","track":"opus"})");
    auto gone = std::make_unique<EdgeRelay>(bus, store, clock, ServiceLimits{}, "edge-c");
    auto c1 = listenerAt(*gone, "198.51.100.4");
    pass(500, {&edgeA, gone.get()});
    // The Opus listener is fed from the lossless track, so it counts for that track too.
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{3, 3, 1}));
    // Listeners hear the total over every edge.
    EXPECT_EQ(a1->lastCounts()[0], 3);
    EXPECT_EQ(c1->lastCounts()[0], 3);

    // Edge C dies without a word: it still counts for a while, then no longer. The clock runs on
    // in real time under the steps, so neither check sits on the 3 s edge itself.
    gone.reset();
    pass(2250, {&edgeA});
    EXPECT_EQ(studio->lastCounts()[0], 3);
    pass(1250, {&edgeA});
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{2, 2, 1}));
    EXPECT_EQ(a1->lastCounts()[0], 2);

    // A listener who leaves is out of the count at once, without waiting for a regular report.
    edgeA.closed(a2.get());
    settle();
    EXPECT_EQ(studio->lastCounts(), (std::array<std::int64_t, 3>{1, 1, 0}));
}

TEST_F(BusRelayTest, ALateStudioLearnsItsAudienceAtOnce)
{
    auto a = listenerAt(edgeA);
    auto b = listenerAt(edgeB);
    auto studio = studioAt(ingest, keyHash);
    // Neither clock nor ticks have moved since the listeners joined, so the studio's first count
    // cannot have waited for a regular report.
    EXPECT_EQ(studio->lastCounts()[0], 2);
}

TEST_F(BusRelayTest, ChatReachesTheStudioOnceAndEveryListenerOnce)
{
    auto studio = studioAt(ingest, keyHash);
    auto a = listenerAt(edgeA);
    auto b1 = listenerAt(edgeB), b2 = listenerAt(edgeB, "192.0.2.9");
    // Both lines are sent before anything is delivered. Every peer, the studio included, must
    // still see them in this order, so the studio's own line may not be shown to it ahead of the
    // one already waiting on the bus.
    edgeB.text(b1.get(), R"({"type":"chat","name":"Ann","text":"hello from B"})");
    ingest.text(studio.get(), R"({"type":"chat","text":"welcome"})");
    settle();
    for (const auto& peer : {studio, a, b1, b2})
    {
        const auto lines = peer->texts("chat");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("hello from B"), std::string::npos);
        EXPECT_NE(lines[1].find("welcome"), std::string::npos);
    }
    // Stored once each, so a new listener's history has them once.
    auto late = listenerAt(edgeA);
    const auto history = late->texts("history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(boost::json::parse(history[0]).at("items").as_array().size(), 2u);
}

TEST_F(BusRelayTest, ChatGoesOnWhenTheStoreCannotKeepIt)
{
    auto studio = studioAt(ingest, keyHash);
    auto a = listenerAt(edgeA);
    auto b = listenerAt(edgeB);
    // The chat table gone: every line the store is asked to keep fails.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((scratch / "portal.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE chat", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The failure still goes on to the one place that reports it, after the line went out.
    EXPECT_THROW(edgeA.text(a.get(), R"({"type":"chat","name":"Ann","text":"still here"})"), DatabaseError);
    EXPECT_THROW(ingest.text(studio.get(), R"({"type":"chat","text":"me too"})"), DatabaseError);
    settle();
    for (const auto& peer : {studio, a, b})
    {
        const auto lines = peer->texts("chat");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("still here"), std::string::npos);
        EXPECT_NE(lines[1].find("me too"), std::string::npos);
        EXPECT_NE(lines[1].find("Night show"), std::string::npos);
    }
}

TEST_F(BusRelayTest, TheEndOfARoomReachesEveryEdgeAndTheStudio)
{
    BusRooms api(ioc, bus, store, clock, ServiceLimits{}, RoleSet{true, false, false});
    auto studio = studioAt(ingest, keyHash);
    auto a = listenerAt(edgeA);
    auto b = listenerAt(edgeB);
    store.endRoom(roomId, clock.nowMs());
    api.endRoom(roomId);
    settle();
    for (const auto& peer : {studio, a, b})
    {
        // FakePeer drops whatever follows a close, so finding the text here also proves that it
        // was sent before the close.
        EXPECT_EQ(peer->texts("ended").size(), 1u);
        ASSERT_TRUE(peer->closedWith);
        EXPECT_EQ(peer->closedWith->first, 1000);
    }
    EXPECT_EQ(edgeA.roomCount() + edgeB.roomCount(), 0u);
    EXPECT_FALSE(ingest.hasStudio(roomId));
}

TEST_F(BusRelayTest, ANewNameReachesTheListenersOnEveryEdge)
{
    BusRooms api(ioc, bus, store, clock, ServiceLimits{}, RoleSet{true, false, false});
    auto a = listenerAt(edgeA);
    auto b = listenerAt(edgeB);
    // The name has to be in the store first: renamed gets only the room's id, so the new name can
    // come from nowhere else.
    store.renameRoom(roomId, "Late show");
    api.renamed(roomId);
    settle();
    for (const auto& peer : {a, b})
    {
        const auto rooms = peer->texts("room");
        ASSERT_EQ(rooms.size(), 2u); // on joining, and the new name
        EXPECT_NE(rooms[1].find("Late show"), std::string::npos);
    }
}

TEST_F(BusRelayTest, TheNewestStudioOfAnAccountWinsAcrossIngests)
{
    IngestRelay second{bus, store, clock, "ingest-2"};
    auto first = studioAt(ingest, keyHash);
    // Claims are compared by time. Without this step both would carry the same one, and the tie
    // rule would pick the winner instead of the order of arrival.
    clock.advance(10);
    // The same key at another ingest: another window of the same computer.
    auto window = studioAt(second, keyHash);
    ASSERT_TRUE(first->closedWith);
    EXPECT_EQ(first->closedWith->first, 4410);
    EXPECT_FALSE(window->closedWith);
    clock.advance(10);
    // Another key of the account back at the first ingest: another computer.
    auto computer = studioAt(ingest, otherKeyHash);
    ASSERT_TRUE(window->closedWith);
    // The close code tells the studio why it lost its place: 4410 above for the same key opened
    // again, 4409 here for another key of the account.
    EXPECT_EQ(window->closedWith->first, 4409);
    EXPECT_FALSE(computer->closedWith);
    EXPECT_FALSE(second.hasStudio(roomId));
    EXPECT_TRUE(ingest.hasStudio(roomId));
}

TEST_F(BusRelayTest, TwoStudiosAttachingAtOnceLeaveOnlyTheNewer)
{
    IngestRelay second{bus, store, clock, "ingest-2"};
    auto older = std::make_shared<FakePeer>();
    auto newer = std::make_shared<FakePeer>();
    // opened is called directly, because studioAt would settle and let the second ingest hear the
    // first claim too early. Both studios are attached when the claims cross, and each ingest has
    // to reach the same verdict alone: the claim made 5 ms later stays.
    ingest.opened(older, roomId, keyHash);
    clock.advance(5);
    second.opened(newer, roomId, otherKeyHash);
    // Neither claim has been heard by the other ingest yet.
    settle();
    ASSERT_TRUE(older->closedWith);
    EXPECT_EQ(older->closedWith->first, 4409);
    EXPECT_FALSE(newer->closedWith);
}

TEST_F(BusRelayTest, TheApiSeesStudiosAtAnyIngestAndClosesThemThere)
{
    BusRooms api(ioc, bus, store, clock, ServiceLimits{}, RoleSet{true, false, false});
    EXPECT_FALSE(api.hasStudio(roomId));
    auto studio = studioAt(ingest, keyHash);
    EXPECT_TRUE(api.hasStudio(roomId));
    // True means that a studio was known and the order went out. The peer itself is closed by the
    // ingest once the bus delivers it, hence the settle before the checks.
    EXPECT_TRUE(api.closeStudio(roomId, 1011, "test drop"));
    settle();
    ASSERT_TRUE(studio->closedWith);
    EXPECT_EQ(*studio->closedWith, std::make_pair(std::uint16_t{1011}, std::string("test drop")));
    EXPECT_FALSE(api.hasStudio(roomId));
    EXPECT_FALSE(api.closeStudio(roomId, 1011, "again"));
}

TEST_F(BusRelayTest, AWithdrawnKeyClosesItsStudioAtTheIngest)
{
    BusRooms api(ioc, bus, store, clock, ServiceLimits{}, RoleSet{true, false, false});
    auto studio = studioAt(ingest, keyHash);
    // A new key for the same computer name replaces the old one.
    store.putDevice("studio@example.org", "Studio Mac", std::string(64, 'c'), clock.nowMs());
    // The call names no key, so the studio to close has to be found by checking the keys in use
    // against the store. That is why the new key is stored before the call.
    api.keysChanged();
    settle();
    ASSERT_TRUE(studio->closedWith);
    EXPECT_EQ(studio->closedWith->first, 4401);
}
} // namespace

// An edge whose bus connection was cut while the room ended tells its listeners once it is back.
TEST_F(BusRelayTest, AnEdgeBackOnTheBusEndsTheRoomsThatEndedWhileItWasAway)
{
    CuttableBus line(bus);
    EdgeRelay away{line, store, clock, ServiceLimits{}, "edge-away"};
    BusRooms api(ioc, bus, store, clock, ServiceLimits{}, RoleSet{true, false, false});
    auto kept = listenerAt(edgeA);
    auto stranded = listenerAt(away);
    line.sever();
    store.endRoom(roomId, clock.nowMs());
    api.endRoom(roomId);
    settle();
    ASSERT_TRUE(kept->closedWith);
    EXPECT_FALSE(stranded->closedWith); // it never heard
    pass(1000, {&away});
    EXPECT_FALSE(stranded->closedWith); // nothing to reconcile while still cut
    line.restore();
    pass(250, {&away});
    ASSERT_TRUE(stranded->closedWith);
    EXPECT_EQ(stranded->closedWith->first, 1000);
    EXPECT_EQ(stranded->texts("ended").size(), 1u);
    EXPECT_EQ(away.roomCount(), 0u);
}

// Chat lines said while an edge was away come from the store once it is back, each exactly once,
// and the frames it never got are counted.
TEST_F(BusRelayTest, AnEdgeBackOnTheBusSendsTheChatItMissedOnceAndCountsTheLostFrames)
{
    CuttableBus line(bus);
    EdgeRelay away{line, store, clock, ServiceLimits{}, "edge-away"};
    auto studio = studioAt(ingest, keyHash);
    ingest.text(studio.get(), helloFlac);
    auto listener = listenerAt(away);
    ingest.text(studio.get(), R"({"type":"chat","text":"before"})");
    for (std::uint32_t seq = 1; seq <= 3; ++seq)
        ingest.binary(studio.get(), std::make_shared<const std::string>(portaltest::flacFrame(seq)));
    settle();
    line.sever();
    ingest.text(studio.get(), R"({"type":"chat","text":"while away"})");
    for (std::uint32_t seq = 4; seq <= 10; ++seq)
        ingest.binary(studio.get(), std::make_shared<const std::string>(portaltest::flacFrame(seq)));
    settle();
    line.restore();
    pass(250, {&away});
    ingest.text(studio.get(), R"({"type":"chat","text":"after"})");
    ingest.binary(studio.get(), std::make_shared<const std::string>(portaltest::flacFrame(11)));
    settle();
    std::vector<std::string> said;
    for (const auto& text : listener->texts("chat"))
        said.push_back(boost::json::parse(text).at("text").as_string().c_str());
    EXPECT_EQ(said, (std::vector<std::string>{"before", "while away", "after"}));
    EXPECT_EQ(away.stats().framesMissed, 7u);
    // Once more after a second reconnect with nothing missed: nothing is sent twice.
    line.sever();
    line.restore();
    pass(250, {&away});
    EXPECT_EQ(listener->texts("chat").size(), 3u);
}

// With the store away, an edge still takes listeners of a room it holds (or held a moment ago);
// a room it never knew is still the store's to answer.
TEST_F(BusRelayTest, WithoutTheStoreAnEdgeAdmitsListenersOfRoomsItKnowsToBeLive)
{
    // An edge that never had a listener of the room knows it from the ingest's word that it is live.
    EdgeRelay fresh{bus, store, clock, ServiceLimits{}, "edge-fresh"};
    // What the edges work around is still a store failure: logged and counted in one place.
    std::ostringstream logged;
    Log log(logged);
    DatabaseFailures failures(log);
    for (auto* edge : {&edgeA, &edgeB, &fresh})
        edge->countStoreFailures(&failures);
    auto studio = studioAt(ingest, keyHash);
    ingest.text(studio.get(), helloFlac);
    auto first = listenerAt(edgeA);
    auto gone = listenerAt(edgeB);
    edgeB.closed(gone.get()); // edge B held the room and let it go
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((scratch / "portal.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE rooms RENAME TO rooms_away", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_THROW(store.room(roomId), DatabaseError);
    for (auto* edge : {&edgeA, &edgeB, &fresh})
    {
        EXPECT_EQ(edge->refusal(roomId), 0);
        auto next = listenerAt(*edge);
        EXPECT_FALSE(next->closedWith);
        EXPECT_EQ(next->texts("hello").size(), 1u); // held: from the edge; again: asked of the ingest
        ASSERT_EQ(next->texts("room").size(), 1u);
        EXPECT_NE(next->texts("room")[0].find("Night show"), std::string::npos);
    }
    // Each edge's handshake check and opening, once per listener admitted.
    EXPECT_EQ(failures.count(), 6u);
    EXPECT_NE(logged.str().find("database: a listener's opening (admitted as live): "), std::string::npos)
        << logged.str();
    // Refused, the failure goes up to where the handshake is answered, and is counted there.
    EXPECT_THROW(edgeA.refusal("ffeeddccbbaa0099"), DatabaseError);
    EXPECT_EQ(failures.count(), 6u);
    for (auto* edge : {&edgeA, &edgeB, &fresh})
        edge->countStoreFailures(nullptr);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE rooms_away RENAME TO rooms", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

// The later studio wins although the ingest of the earlier one runs 5 s ahead: claims are ordered by
// the store's clock, not by each process's own.
TEST_F(BusRelayTest, TakeOversFollowTheStoresClockNotAProcesssSkewedOne)
{
    Clock ahead;
    ahead.advance(5000);
    IngestRelay fast{bus, store, ahead, "ingest-fast"};
    auto earlier = studioAt(fast, keyHash);
    auto later = studioAt(ingest, otherKeyHash);
    ASSERT_TRUE(earlier->closedWith);
    EXPECT_EQ(earlier->closedWith->first, 4409);
    EXPECT_FALSE(later->closedWith);
    EXPECT_FALSE(fast.hasStudio(roomId));
    EXPECT_TRUE(ingest.hasStudio(roomId));
}
