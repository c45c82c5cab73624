#include "tests/link/LinkTestSupport.h"
#include "tests/support/RawFrameServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using linktest::ConnectionLog;
using linktest::eventually;
using linktest::linkIn;
using linktest::Step;
using linktest::WsTestServer;
using Log = std::vector<ConnectionLog>;

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b)
{
    return b;
}

// Counts log entries, and refused handshakes have entries too: the backoff tests use this to wait
// for the third or fourth attempt although none was accepted.
bool atLeast(const WsTestServer& server, std::size_t n, std::chrono::milliseconds timeout)
{
    return server.waitUntil([n](const Log& log) { return log.size() >= n; }, timeout);
}

std::int64_t endOf(const ConnectionLog& c)
{
    // serverClosedAtMs stays 0 while the server has not closed the connection, so the accept time
    // stands in for it. Accepted at 5000 with a close at 5030 gives 5030; without a close it gives
    // 5000.
    return std::max(c.acceptedAtMs, c.serverClosedAtMs);
}

TEST(IngestLink, GreetsEveryConnectionFirstThenSendsFramesWithTheBearerKey)
{
    WsTestServer server(
        [](int index)
        {
            // The four reads cover the hello and the three frames, so the close cannot overtake a
            // message the test later looks for.
            if (index == 0)
                return std::vector<Step>{Step::accept(), Step::read(4), Step::close(1000, "bye")};
            return std::vector<Step>{Step::accept()};
        });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    EXPECT_FALSE(link.sendChat("too early"));

    // The room name holds "&" and "=", which unescaped would add a second query parameter. The
    // target checked below must carry them as %26 and %3D.
    link.start("room-1&admin=1", "k-123", R"({"type":"hello","v":1})");
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s));
    link.send(bytes({1, 2, 3}));
    link.send(bytes({4, 5}));
    link.send(bytes({6}));

    // The server closes after four messages with a reason other than "ended": the link retries.
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return !l.empty() && l[0].ended; }, 5s));
    // The second connection has to be seen before the state is polled again; otherwise Connected
    // could still be the first connection's state. It also makes l[1] valid in the waits that
    // follow.
    ASSERT_TRUE(atLeast(server, 2, 5s));
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s));
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return !l[1].messages.empty(); }, 5s));
    EXPECT_TRUE(link.sendChat(R"({"type":"chat","text":"hi"})"));
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return l[1].messages.size() >= 2; }, 5s));

    link.stop();
    EXPECT_TRUE(linkIn(link, LinkState::Idle));
    EXPECT_EQ(link.listeners.load(), 0);
    EXPECT_FALSE(link.sendChat("after stop"));
    // The close code and reason are read from the log below, so the snapshot must wait until the
    // server has seen the connection end.
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return l[1].ended; }, 5s));

    const auto log = server.connections();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& c : log)
    {
        EXPECT_EQ(c.authorization, "Bearer k-123");
        EXPECT_EQ(c.target, "/ingest?room=room-1%26admin%3D1");
    }
    // Four messages in order: the hello as text, then one binary message per send call, neither
    // merged nor reordered.
    ASSERT_EQ(log[0].messages.size(), 4u);
    EXPECT_FALSE(log[0].messages[0].binary);
    EXPECT_EQ(log[0].messages[0].data, R"({"type":"hello","v":1})");
    EXPECT_TRUE(log[0].messages[1].binary);
    // None of these payloads holds a zero byte, so building the expected string from a plain
    // literal keeps its full length.
    EXPECT_EQ(log[0].messages[1].data, std::string("\x01\x02\x03"));
    EXPECT_EQ(log[0].messages[2].data, std::string("\x04\x05"));
    EXPECT_EQ(log[0].messages[3].data, std::string("\x06"));

    ASSERT_EQ(log[1].messages.size(), 2u);
    // The greeting is sent again on the new connection, ahead of the chat line; the frames
    // delivered on the first connection are not repeated.
    EXPECT_EQ(log[1].messages[0].data, R"({"type":"hello","v":1})");
    EXPECT_FALSE(log[1].messages[1].binary);
    EXPECT_EQ(log[1].messages[1].data, R"({"type":"chat","text":"hi"})");
    // A user stop closes from this side, normally.
    EXPECT_EQ(log[1].clientCloseCode, 1000);
    EXPECT_EQ(log[1].clientCloseReason, "Normal closure");
}

TEST(IngestLink, KeyWithLineBreaksGoesOutStrippedLikeThePortalClientSendsIt)
{
    WsTestServer server([](int) { return std::vector<Step>{Step::accept()}; });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    // An unstripped key would end the Authorization line early and turn the rest into a header of
    // its own.
    link.start("r", "key\r\nX-Injected: 1\n", "hello");
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s)) << link.state.load();
    const auto log = server.connections();
    ASSERT_EQ(log.size(), 1u);
    // Just the line breaks go: "key", CR, LF, "X-Injected: 1", LF becomes "keyX-Injected: 1", one
    // header value.
    EXPECT_EQ(log[0].authorization, "Bearer keyX-Injected: 1");
    for (const auto& name : log[0].headerNames)
        EXPECT_NE(name, "X-Injected");
}

TEST(IngestLink, RehelloWhileTheConnectionOpensIsSentOnIt)
{
    WsTestServer server([](int) { return std::vector<Step>{Step::accept(), Step::read(2)}; });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    // The encode thread's rehello lands after the greeting was taken and before Connected shows.
    BreloLink* self = nullptr;
    // The hook may run for each connection that opens; this flag limits the rehello to the first
    // run. Like self, it is declared before the link and so outlives it, which the captures by
    // reference need.
    bool paused = false;
    qvbrelo::LinkSettings settings;
    settings.openingPause = [&]
    {
        if (!std::exchange(paused, true))
            self->rehello("hello-2");
    };
    BreloLink link(settings);
    // The settings go into the constructor before the link has an address, so the hook reaches it
    // through this pointer. It must be set before start, after which the hook can run.
    self = &link;
    link.start("r", "key", "hello-1");
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return !l.empty() && l[0].messages.size() >= 2; }, 5s))
        << "the format change never reached the open connection";
    const auto log = server.connections();
    EXPECT_EQ(log[0].messages[0].data, "hello-1");
    EXPECT_EQ(log[0].messages[1].data, "hello-2");
}

// One way for the server to end a connection for good, and the state the link must then keep until
// stop.
struct Outcome
{
    const char* name;
    std::vector<Step> steps;
    LinkState expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name;
// without it a failure would show the struct as raw bytes.
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << o.name;
}

class FinalOutcome : public testing::TestWithParam<Outcome>
{
};

TEST_P(FinalOutcome, EndsTheLinkWithoutRetry)
{
    const auto& param = GetParam();
    // Each connection gets the same steps, so an unwanted retry would still be accepted into the
    // log and raise the count checked below.
    WsTestServer server([&](int) { return param.steps; });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    ASSERT_TRUE(eventually([&] { return linkIn(link, param.expected); }, 5s))
        << "state " << link.state.load();
    // Longer than the first backoff delay: a retry would have shown up by now.
    std::this_thread::sleep_for(1500ms);
    // Checked a second time after the sleep, because a link that retries could pass through the
    // expected state and move on.
    EXPECT_TRUE(linkIn(link, param.expected));
    EXPECT_EQ(server.connections().size(), 1u);
    EXPECT_EQ(link.listeners.load(), 0);
    // -1 means the count for that track is not known, as opposed to 0 listeners.
    EXPECT_EQ(link.flacListeners.load(), -1);
    // A final state is not Idle: it stays readable after the link has given up, and stop is what
    // clears it.
    link.stop();
    EXPECT_TRUE(linkIn(link, LinkState::Idle));
}

std::vector<Step> refusedWith(int status)
{
    return {Step::refuse(status)};
}

// Reading one message first puts the close after the greeting, so the link is ended by the close
// code and not by a failed handshake.
std::vector<Step> closedWith(int code, std::string reason)
{
    return {Step::accept(), Step::read(1), Step::close(code, std::move(reason))};
}

// Handshake statuses and close codes have separate mappings: 410 gives Ended, while 4410 gives
// OtherWindow. Code 1000 is final here with the reason "ended"; the retried cases further down
// show that "Ended" with 1000, or "ended" with 4000, is not enough. The names become part of the
// test names, so they must be unique and use letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    IngestLink, FinalOutcome,
    testing::Values(Outcome{"Refused401", refusedWith(401), LinkState::SignedOut},
                    Outcome{"Refused403", refusedWith(403), LinkState::NoAccess},
                    Outcome{"Refused404", refusedWith(404), LinkState::NoAccess},
                    Outcome{"Refused410", refusedWith(410), LinkState::Ended},
                    Outcome{"Close4401", closedWith(4401, "signed out"), LinkState::SignedOut},
                    Outcome{"Close4403", closedWith(4403, ""), LinkState::NoAccess},
                    Outcome{"Close4409", closedWith(4409, "other computer"), LinkState::OtherComputer},
                    Outcome{"Close4410", closedWith(4410, "other window"), LinkState::OtherWindow},
                    Outcome{"Close1000Ended", closedWith(1000, "ended"), LinkState::Ended}),
    [](const testing::TestParamInfo<Outcome>& tested) { return std::string(tested.param.name); });

// A first connection that fails in a way the link must recover from. It needs no expected state,
// since each case must end in Connected.
struct Failure
{
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

class RetriedFailure : public testing::TestWithParam<Failure>
{
};

TEST_P(RetriedFailure, ReconnectsAfterTheFirstDelay)
{
    const auto& param = GetParam();
    // Just the first connection fails. Accepting the second lets the test check both the delay and
    // the recovery.
    WsTestServer server([&](int index)
                        { return index == 0 ? param.steps : std::vector<Step>{Step::accept()}; });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    ASSERT_TRUE(atLeast(server, 2, 5s));
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s));
    const auto log = server.connections();
    // Measured from the end of the failed connection, because the delay starts there and not at
    // the accept.
    const auto gap = log[1].acceptedAtMs - endOf(log[0]);
    // The first delay is 1000 ms. The lower bound allows 100 ms for timestamps taken on the
    // server's side, the upper one 1500 ms for a slow machine.
    EXPECT_GE(gap, 900);
    EXPECT_LE(gap, 2500);
}

INSTANTIATE_TEST_SUITE_P(IngestLink, RetriedFailure,
                         testing::Values(Failure{"Refused500", refusedWith(500)},
                                         Failure{"Refused400", refusedWith(400)},
                                         Failure{"Close1000OtherReason", closedWith(1000, "Ended")},
                                         Failure{"Close1001", closedWith(1001, "going away")},
                                         Failure{"Close4000", closedWith(4000, "ended")}),
                         [](const testing::TestParamInfo<Failure>& tested)
                         { return std::string(tested.param.name); });

TEST(IngestLink, BacksOffOneTwoFourSeconds)
{
    WsTestServer server([](int) { return refusedWith(500); });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    ASSERT_TRUE(atLeast(server, 2, 5s));
    // Waiting for the next attempt shows as Connecting too; there is no separate state for the
    // backoff.
    EXPECT_TRUE(eventually([&] { return linkIn(link, LinkState::Connecting); }, 1s));
    ASSERT_TRUE(atLeast(server, 4, 15s));
    const auto log = server.connections();
    // Four connections give three gaps. A refusal ends the attempt at once, so accept to accept is
    // close to the bare delay. The third gap, for example, must lie between 3950 and 5000 ms.
    const std::int64_t expected[] = {1000, 2000, 4000};
    for (std::size_t i = 0; i < 3; ++i)
    {
        const auto gap = log[i + 1].acceptedAtMs - log[i].acceptedAtMs;
        EXPECT_GE(gap, expected[i] - 50) << "delay " << i;
        EXPECT_LE(gap, expected[i] + 1000) << "delay " << i;
    }
}

TEST(IngestLink, ConnectionUpTenSecondsRestartsTheBackoff)
{
    // The two refusals use up the 1 s and 2 s delays, so without a restart the wait after
    // connection 2 would be 4 s.
    WsTestServer server(
        [](int index)
        {
            switch (index)
            {
            case 0:
            case 1:
                return refusedWith(500);
            case 2: // up long enough: the next delay is 1 s again, not 4 s
                return std::vector<Step>{Step::accept(), Step::sleep(10500), Step::close(1001, "long")};
            case 3: // up briefly: the backoff continues from there
                return std::vector<Step>{Step::accept(), Step::sleep(500), Step::close(1001, "short")};
            default:
                return std::vector<Step>{Step::accept()};
            }
        });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    // The script needs about 17 s: delays of 1 and 2 s, 10.5 s up, a 1 s delay, 0.5 s up and a 2 s
    // delay.
    ASSERT_TRUE(atLeast(server, 5, 30s));
    const auto log = server.connections();
    // These connections were up for a while, so the gap counts from the server's close; from the
    // accept it would include the 10.5 s.
    const auto afterLong = log[3].acceptedAtMs - log[2].serverClosedAtMs;
    const auto afterShort = log[4].acceptedAtMs - log[3].serverClosedAtMs;
    EXPECT_GE(afterLong, 900);
    EXPECT_LE(afterLong, 2500);
    // The restarted backoff had reached 1 s, and half a second up does not restart it again, so 2
    // s follows. The range rules out both 1 s and 4 s.
    EXPECT_GE(afterShort, 1900);
    EXPECT_LE(afterShort, 3500);
}

TEST(IngestLink, RequestStopDuringBackoffEndsTheThreadAtOnce)
{
    WsTestServer server([](int) { return refusedWith(500); });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    ASSERT_TRUE(atLeast(server, 3, 10s)); // after 1 s and 2 s: now inside the 4 s wait
    // The server logs the attempt before the link has dealt with the refusal; the pause lets the
    // link get into its wait.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(linkIn(link, LinkState::Connecting));
    const auto before = std::chrono::steady_clock::now();
    link.requestStop();
    link.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // About 3.7 s of the wait remain, so finishing within a second shows that the wait was cut
    // short and not sat out.
    EXPECT_LT(took, 1000ms);
    EXPECT_TRUE(linkIn(link, LinkState::Idle));
    // A wait cut short must not be mistaken for one that has run out, which would open a fourth
    // connection right away.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.connections().size(), 3u);
}

TEST(IngestLink, RoomMessagesFillCountsAndChatAndADropResetsCounts)
{
    const std::string chatLine = R"({"type":"chat","name":"Ann","text":"hello","staff":false,"slot":3})";
    WsTestServer server(
        [&](int index)
        {
            // readUntil keeps this connection open until the test has checked the counts and the
            // chat, so the drop happens at a known point.
            if (index == 0)
                return std::vector<Step>{Step::accept(),
                                         Step::read(1),
                                         Step::sendText(R"({"type":"listeners","n":3,"flac":2,"opus":1})"),
                                         Step::sendBinary("binary changes nothing"),
                                         Step::sendText(chatLine),
                                         Step::sendText("not json"),
                                         Step::readUntil("drop now"),
                                         Step::close(1001, "bye")};
            return std::vector<Step>{Step::accept(), Step::read(1),
                                     Step::sendText(R"({"n":4,"opus":0,"type":"listeners"})")};
        });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    // Before any room message the total reads 0 and the per-track counts read -1; a drop must
    // bring back exactly these values.
    EXPECT_EQ(link.listeners.load(), 0);
    EXPECT_EQ(link.flacListeners.load(), -1);
    EXPECT_EQ(link.opusListeners.load(), -1);
    link.start("r", "key", "hello");

    ASSERT_TRUE(eventually(
        [&] { return link.flacListeners == 2 && link.opusListeners == 1 && link.listeners == 3; }, 5s));
    // drain removes the lines it returns and the two may arrive in separate batches, so they are
    // gathered across polls.
    std::vector<std::string> chat;
    ASSERT_TRUE(eventually(
        [&]
        {
            auto more = link.chat.drain();
            chat.insert(chat.end(), more.begin(), more.end());
            return chat.size() >= 2;
        },
        5s));
    // Chat lines come through unparsed, in order, and text that is not JSON is kept. The listeners
    // message and the binary one must not appear here.
    EXPECT_EQ(chat, (std::vector<std::string>{chatLine, "not json"}));

    ASSERT_TRUE(link.sendChat("drop now"));
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connecting); }, 5s));
    EXPECT_EQ(link.listeners.load(), 0);
    EXPECT_EQ(link.flacListeners.load(), -1);
    EXPECT_EQ(link.opusListeners.load(), -1);

    // The next connection's message lacks "flac": that track reads -1, the others what was sent.
    ASSERT_TRUE(eventually([&] { return link.listeners == 4; }, 5s));
    EXPECT_EQ(link.flacListeners.load(), -1);
    EXPECT_EQ(link.opusListeners.load(), 0);
    EXPECT_TRUE(link.chat.drain().empty());
}

TEST(IngestLink, RehelloReachesTheOpenConnectionAndGreetsTheNextOne)
{
    // Reading two messages makes the server close right after the rehello arrives, which moves the
    // link into its backoff.
    WsTestServer server(
        [](int index)
        {
            if (index == 0)
                return std::vector<Step>{Step::accept(), Step::read(2), Step::close(1001, "bye")};
            return std::vector<Step>{Step::accept()};
        });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello-1");
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s));
    link.rehello("hello-2");
    // Connecting shows that the old connection is gone; the first delay then leaves about a second
    // to store the new greeting before the next connection opens.
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connecting); }, 5s));
    link.rehello("hello-3"); // disconnected: stored only
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return l.size() >= 2 && !l[1].messages.empty(); }, 5s));
    const auto log = server.connections();
    ASSERT_EQ(log[0].messages.size(), 2u);
    EXPECT_EQ(log[0].messages[0].data, "hello-1");
    EXPECT_EQ(log[0].messages[1].data, "hello-2");
    // The stored greeting is replaced and not queued: the next connection starts with the latest
    // one, not with "hello-1" or "hello-2".
    EXPECT_EQ(log[1].messages[0].data, "hello-3");
}

// A frame: 4-byte sequence number, then a fill byte derived from it.
std::vector<std::uint8_t> numberedFrame(std::uint32_t sequence, std::size_t size)
{
    // The fill wraps at 256: sequence 5 gives 36, and sequence 1000 gives 7001, which is stored as
    // 89.
    std::vector<std::uint8_t> frame(size, static_cast<std::uint8_t>(sequence * 7 + 1));
    // The size must be at least 4 for the number to fit. It is written in the machine's own byte
    // order and read back the same way with memcpy.
    std::memcpy(frame.data(), &sequence, sizeof sequence);
    return frame;
}

TEST(IngestLink, SendDropsWhileTheOutgoingBufferIsFullAndResumesAfter)
{
    constexpr std::size_t frameSize = 16384;
    WsTestServer server(
        [](int) {
            // While the server sleeps, its small receive buffer soon fills, so the backlog has to
            // build up on the link's side.
            return std::vector<Step>{Step::accept(), Step::read(1), Step::sleep(2000)};
        },
        {.certificateChainFile = {}, .keyFile = {}, .tinyReceiveBuffer = true});
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s));

    // 300 frames of 16384 bytes are 4915200 bytes, offered in roughly 0.6 s and so well inside the
    // two seconds without reading.
    for (std::uint32_t i = 0; i < 300; ++i)
    {
        link.send(numberedFrame(i, frameSize));
        std::this_thread::sleep_for(2ms);
    }
    // The server reads again two seconds after the upgrade; once it has caught up, frames flow.
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return !l.empty() && l[0].messages.size() > 1; }, 10s));
    // Gives the backlog time to drain, so the next ten frames find room and none of them may be
    // dropped.
    std::this_thread::sleep_for(1000ms);
    // Numbers from 1000 up keep this batch apart from the first one, which ends at 299.
    for (std::uint32_t i = 1000; i < 1010; ++i)
    {
        link.send(numberedFrame(i, frameSize));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(server.waitUntil(
        [](const Log& l)
        {
            const auto& m = l[0].messages;
            // Message 0 is the hello and carries no number, so last stays 0 until a frame has
            // arrived.
            std::uint32_t last = 0;
            if (m.size() > 1)
                std::memcpy(&last, m.back().data.data(), sizeof last);
            return last == 1009;
        },
        10s));

    const auto messages = server.connections()[0].messages;
    std::vector<std::uint32_t> sequence;
    for (std::size_t k = 1; k < messages.size(); ++k)
    {
        const auto& m = messages[k];
        ASSERT_TRUE(m.binary);
        ASSERT_EQ(m.data.size(), frameSize);
        std::uint32_t n = 0;
        std::memcpy(&n, m.data.data(), sizeof n);
        // The last byte must match the number at the front, which shows that the frame was not
        // mixed with another one.
        ASSERT_EQ(static_cast<std::uint8_t>(m.data.back()), static_cast<std::uint8_t>(n * 7 + 1)) << n;
        if (!sequence.empty())
        {
            // Gaps are allowed, since frames may be dropped, but a repeated or reordered frame
            // would break the strict increase.
            ASSERT_GT(n, sequence.back());
        }
        sequence.push_back(n);
    }
    const auto firstBatch =
        std::count_if(sequence.begin(), sequence.end(), [](std::uint32_t n) { return n < 300; });
    EXPECT_LT(firstBatch, 300) << "nothing was dropped while the server was not reading";
    // Dropping must not start too early: at least as many whole frames as the buffer limit holds
    // have to arrive.
    EXPECT_GE(firstBatch, static_cast<long>(BreloLink::maxBufferedBytes / frameSize));
    for (std::uint32_t i = 1000; i < 1010; ++i)
        EXPECT_NE(std::find(sequence.begin(), sequence.end(), i), sequence.end())
            << "frame " << i << " dropped";
}

// Shortens the wait between pings for a test and leaves the other settings at their defaults.
qvbrelo::LinkSettings pingingEvery(std::chrono::milliseconds interval)
{
    qvbrelo::LinkSettings settings;
    settings.pingInterval = interval;
    return settings;
}

TEST(IngestLink, PingsEveryIntervalWhateverTheInboundTraffic)
{
    // The server talks every 10 ms for about ten seconds and answers pings as it reads: the link
    // still pings, and the answered pings keep the one connection alive. The interval leaves a busy
    // machine a second to deliver each pong.
    WsTestServer server(
        [](int) {
            return std::vector<Step>{Step::accept(), Step::read(1), Step::chatter(1000)};
        });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link(pingingEvery(1000ms));
    link.start("r", "key", "hello");
    ASSERT_TRUE(server.waitUntil([](const auto& log) { return !log.empty() && log[0].pings >= 3; }, 60s));
    // Drained as soon as the third ping is seen. Three seconds of a message each 10 ms is about
    // 300 lines, so the bound of 100 below leaves room for a slow machine.
    const auto heard = link.chat.drain().size();
    const auto log = server.connections();
    ASSERT_EQ(log.size(), 1u) << "a connection that answers pings was dropped";
    // Three intervals of chatter reached the link while it pinged.
    EXPECT_GE(heard, 100u);
    EXPECT_TRUE(linkIn(link, LinkState::Connected));
}

TEST(IngestLink, PeerThatAnswersNoPingIsDeadByTheNextPingAndRetried)
{
    // With 200 ms the ping goes out at 200, the connection counts as dead at 400, and the retry
    // follows 1000 ms later, at 1400. The check below allows 50 ms less: 1350.
    constexpr auto interval = 200ms;
    WsTestServer server(
        [](int index)
        {
            if (index == 0) // reads the hello, then neither reads nor answers pings
                return std::vector<Step>{Step::accept(), Step::read(1), Step::sleep(60000)};
            return std::vector<Step>{Step::accept()};
        });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link(pingingEvery(interval));
    link.start("r", "key", "hello");
    ASSERT_TRUE(atLeast(server, 2, 20s));
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s));
    const auto log = server.connections();
    // 0 means the server did not close this connection, so it was the link that gave it up.
    EXPECT_EQ(log[0].serverClosedAtMs, 0);
    // One ping after an interval, dead at the second, then the first backoff delay.
    EXPECT_GE(log[1].acceptedAtMs - log[0].acceptedAtMs, 2 * interval.count() + 1000 - 50);
}

TEST(IngestLink, InboundMessagesAreBoundedInSize)
{
    // Plain letters are not JSON, so a message of the permitted size ends up in the chat
    // unchanged, where its full length can be checked.
    const std::string largest(qvbrelo::maxInboundMessageBytes, 'a');
    WsTestServer server(
        [&](int index)
        {
            // The first message is exactly at the limit and must pass; the second is one byte
            // longer and must end the connection.
            if (index == 0)
                return std::vector<Step>{Step::accept(), Step::read(1), Step::sendText(largest),
                                         Step::sendText(largest + "b")};
            return std::vector<Step>{Step::accept()};
        });
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    ASSERT_TRUE(atLeast(server, 2, 10s));
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return l[0].ended; }, 5s));
    // 1009 is the WebSocket close code for a message that is too big; the link sends it, and then
    // reconnects as after other failures.
    EXPECT_EQ(server.connections()[0].clientCloseCode, 1009);
    EXPECT_EQ(link.chat.drain(), std::vector<std::string>{largest});
}

// Each stream frame and chat line is one complete frame on the wire: the portal relays frames as
// they come, and a listener must never get half a stream frame.
TEST(IngestLink, EveryMessageIsOneWebSocketFrame)
{
    // This server records single frames with their opcode and fin flag, which a server that joins
    // fragments into messages would hide.
    linktest::RawFrameServer server;
    linktest::pointLinkAt("http", "127.0.0.1", server.port());
    BreloLink link;
    link.start("r", "key", "hello");
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s));
    // The sizes sit on both sides of 4096 and of 65535, where the WebSocket length field grows
    // from 16 to 64 bits. 100 fits the short 7-bit form.
    const std::vector<std::size_t> sizes{100, 4096, 4097, 6000, 65535, 65536, 200000};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        link.send(numberedFrame(static_cast<std::uint32_t>(i), sizes[i]));
    const std::string chatLine = R"({"type":"chat","text":")" + std::string(5000, 'c') + R"("})";
    ASSERT_TRUE(link.sendChat(chatLine));
    // The two extra frames are the hello before the stream frames and the chat line after them:
    // nine in all. Stopping earlier could cut off the last ones.
    ASSERT_TRUE(server.waitUntil([&](const auto& f) { return f.size() >= sizes.size() + 2; }, 10s));
    link.stop();

    const auto frames = server.frames();
    // At least, not exactly: stop closes the connection, which may add a close frame at the end.
    ASSERT_GE(frames.size(), sizes.size() + 2);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_TRUE(frames[0].fin);
    EXPECT_EQ(frames[0].payload, "hello");
    for (std::size_t i = 0; i < sizes.size(); ++i)
    {
        // Frame 0 is the hello, so message i is frame i + 1 and the chat line is at index 8.
        const auto& frame = frames[i + 1];
        EXPECT_EQ(frame.opcode, 2) << "message " << i;
        EXPECT_TRUE(frame.fin) << "message " << i << " of " << sizes[i] << " bytes was split";
        EXPECT_EQ(frame.payload,
                  std::string(reinterpret_cast<const char*>(
                                  numberedFrame(static_cast<std::uint32_t>(i), sizes[i]).data()),
                              sizes[i]));
    }
    EXPECT_EQ(frames[sizes.size() + 1].opcode, 1);
    EXPECT_TRUE(frames[sizes.size() + 1].fin);
    EXPECT_EQ(frames[sizes.size() + 1].payload, chatLine);
    // Opcode 0 marks a continuation, so this would catch a split message wherever it appeared.
    for (const auto& frame : frames)
        EXPECT_NE(frame.opcode, 0) << "a continuation frame went out";
}

// One redirect answer to the handshake and whether the link may take its key there.
struct Redirect
{
    const char* name;
    int status;
    std::string location; // "{other}" stands for the second server's port
    bool followed;        // to the second server, with the key
};

void PrintTo(const Redirect& r, std::ostream* os)
{
    *os << r.name;
}

class RedirectedHandshake : public testing::TestWithParam<Redirect>
{
};

TEST_P(RedirectedHandshake, IsFollowedOnlyToTheSameHost)
{
    const auto& param = GetParam();
    // Created first, because its port has to be written into the location that the first server
    // hands out.
    WsTestServer other([](int) { return std::vector<Step>{Step::accept()}; });
    std::string location = param.location;
    // 7 is the length of "{other}". Each case must contain it, since replace throws when find has
    // returned npos.
    location.replace(location.find("{other}"), 7, std::to_string(other.port()));
    WsTestServer first([&](int) { return std::vector<Step>{Step::redirect(param.status, location)}; });
    linktest::pointLinkAt("http", "127.0.0.1", first.port());
    BreloLink link;
    link.start("r", "key", "hello");
    if (param.followed)
    {
        ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 5s)) << link.state.load();
        const auto log = other.connections();
        ASSERT_EQ(log.size(), 1u);
        // "moved=1" appears just in the redirect's location, so the link used that address as
        // given and did not rebuild its own.
        EXPECT_EQ(log[0].target, "/ingest?room=r&moved=1");
        EXPECT_EQ(log[0].authorization, "Bearer key");
    }
    else
    {
        // Not followed, but retried after the backoff: the same portal is asked again, never the
        // other host, and the link is not given up.
        ASSERT_TRUE(first.waitUntil([](const Log& l) { return l.size() >= 2; }, 10s));
        EXPECT_FALSE(isFinal(linkStateFrom(link.state.load()))) << link.state.load();
        EXPECT_TRUE(other.connections().empty()) << "the key went to another host";
        return;
    }
    // A followed redirect is part of the same attempt: the first server is not asked again.
    EXPECT_EQ(first.connections().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    IngestLink, RedirectedHandshake,
    testing::Values(Redirect{"SameHostOtherPort", 307, "ws://127.0.0.1:{other}/ingest?room=r&moved=1", true},
                    Redirect{"HttpSchemeSameHost", 301, "http://127.0.0.1:{other}/ingest?room=r&moved=1",
                             true},
                    Redirect{"OtherHost", 302, "ws://localhost:{other}/ingest?room=r&moved=1", false},
                    Redirect{"OtherHostNoScheme", 308, "//localhost:{other}/ingest?room=r&moved=1", false}),
    [](const testing::TestParamInfo<Redirect>& tested) { return std::string(tested.param.name); });

TEST(IngestLink, FollowsTenRedirectsAndRefusesTheEleventh)
{
    auto hops = [](int limit)
    {
        // The returned function outlives the call to hops, so it must hold limit by value. The
        // index counts the server's connections, a retry included: with limit 10, connections 0 to
        // 9 are redirected and number 10 is accepted.
        return [limit](int index)
        {
            if (index < limit)
                return std::vector<Step>{
                    Step::redirect(302, "/ingest?room=r&hop=" + std::to_string(index + 1))};
            return std::vector<Step>{Step::accept()};
        };
    };
    {
        WsTestServer server(hops(10));
        linktest::pointLinkAt("http", "127.0.0.1", server.port());
        BreloLink link;
        link.start("r", "key", "hello");
        ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 10s)) << link.state.load();
        const auto log = server.connections();
        // Ten redirects and the accepted connection; the last redirect, from index 9, names
        // hop=10.
        ASSERT_EQ(log.size(), 11u);
        EXPECT_EQ(log.back().target, "/ingest?room=r&hop=10");
        for (const auto& c : log)
            EXPECT_EQ(c.authorization, "Bearer key");
    }
    {
        WsTestServer server(hops(11));
        linktest::pointLinkAt("http", "127.0.0.1", server.port());
        BreloLink link;
        link.start("r", "key", "hello");
        // The eleventh redirect is not followed; the retry after the backoff is the twelfth
        // connection, which this server accepts.
        ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 15s)) << link.state.load();
        const auto log = server.connections();
        ASSERT_EQ(log.size(), 12u);
        // The retry starts over at the link's own address and not at the last redirect's, so its
        // target has no hop parameter.
        EXPECT_EQ(log.back().target, "/ingest?room=r");
    }
}

} // namespace
