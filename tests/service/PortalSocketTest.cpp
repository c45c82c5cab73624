// The ingest and listener WebSockets against the real binary: refusals, take-overs, counts, chat, frames.
#include "tests/service/ToneCheck.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/StudioHello.h"

#include <gtest/gtest.h>

using namespace portaltest;
using namespace std::chrono_literals;

namespace
{
// Runs a real portal process and talks to it over HTTP and WebSockets, comparing close codes, JSON
// texts and frame bytes with what is expected. Each test builds its own Room, which starts a
// portal, signs in and creates a room, so no state passes between tests. From it a test opens
// ingest sockets with the account's key and listener sockets without one. Messages are consumed as
// they are read, so the waits in a test must follow the order in which the portal sends. Where one
// socket's message must take effect before another socket acts, the test first waits for a visible
// result, such as a count or a chat echo.
const std::string hello48k = testsupport::studioHello();

struct Room
{
    // Members are initialised in declaration order: signing in needs the running portal's port,
    // and creating the room needs the key. Keep portal, key, id in this order.
    PortalProcess portal;
    std::string key;
    std::string id;
    Room() : key(signIn(portal.port(), "studio@example.org", "Studio")), id(createRoom(portal.port(), key)) {}
    unsigned short port() const { return portal.port(); }
    std::unique_ptr<WsClient> ingest(const std::string& bearer = "")
    {
        // An empty bearer means the room's own key, so a handshake with no key at all cannot be
        // made through this helper.
        return std::make_unique<WsClient>(port(), "/ingest?room=" + id, bearer.empty() ? key : bearer);
    }
    std::unique_ptr<WsClient> listener(std::chrono::milliseconds readDelay = 0ms)
    {
        return std::make_unique<WsClient>(port(), "/listen?room=" + id, "", readDelay);
    }
};

// Reads listener messages until one equals want (the counts change one step at a time).
bool awaitText(WsClient& c, const std::string& want, std::chrono::milliseconds timeout = 3000ms)
{
    // One deadline covers the whole wait. With 3000 ms, a wrong message after 1200 ms leaves 1800
    // ms for the rest, so a stream of other messages cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        auto m = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!m)
            return false;
        // The whole text must match, key order and spacing included. Messages that do not match
        // are dropped and cannot be awaited later.
        if (!m->binary && m->data == want)
            return true;
    }
    return false;
}

// Sends the hello and returns once the service has taken it (it handles a socket's messages in order).
void greet(WsClient& studio)
{
    studio.sendText(hello48k);
    studio.sendText(R"({"type":"chat","text":"hello sent"})");
    // A failed ASSERT here leaves only this helper; the calling test carries on with the failure
    // recorded. The chat line also stays in the room's history for whoever connects later.
    ASSERT_TRUE(studio.nextOfType("chat"));
}

boost::json::object parsed(const std::optional<std::string>& text)
{
    // A message that never came becomes an empty object. Reading a field with at() would then
    // throw, so callers that want a plain failure check empty() first.
    if (!text)
        return {};
    return boost::json::parse(*text).as_object();
}
} // namespace

TEST(PortalSockets, IngestHandshakeRefusals)
{
    Room room;
    const auto other = signIn(room.port(), "other@example.org");
    const auto otherRoom = createRoom(room.port(), other);
    const auto ended = createRoom(room.port(), room.key, "Done");
    // The room must have ended before its handshake is tried below, hence ASSERT and not EXPECT.
    ASSERT_EQ(http(room.port(), "POST", "/api/brelo/rooms/" + ended + "/end", "{}", room.key).status, 200);
    struct Case
    {
        const char* what;
        std::string target, bearer;
        int status;
    };
    // The first and last rows share a target and differ only in the key, so the 401 can come only
    // from the key.
    const std::vector<Case> cases = {
        {"unknown key", "/ingest?room=" + room.id, std::string(64, 'f'), 401},
        {"no such room", "/ingest?room=nosuchroom", room.key, 404},
        {"room of another account", "/ingest?room=" + otherRoom, room.key, 403},
        {"ended room", "/ingest?room=" + ended, room.key, 410},
        {"listener of no room", "/listen?room=nosuchroom", "", 404},
        {"accepted", "/ingest?room=" + room.id, room.key, 101},
    };
    // Each client is a temporary that lives for one statement, so the accepted ingest is gone
    // before the next handshake.
    for (const auto& c : cases)
        EXPECT_EQ(WsClient(room.port(), c.target, c.bearer).handshakeStatus(), c.status) << c.what;
    // A missing Authorization header is an unknown key.
    WsClient anonymous(room.port(), "/ingest?room=" + room.id);
    EXPECT_EQ(anonymous.handshakeStatus(), 401);
}

TEST(PortalSockets, StudioGetsCountsAndHistoryOnConnect)
{
    Room room;
    auto studio = room.ingest();
    ASSERT_EQ(studio->handshakeStatus(), 101);
    // Plain next() and not nextOfType(), which would skip other messages: the counts have to be
    // the very first thing a studio receives.
    auto first = studio->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, R"({"type":"listeners","n":0,"flac":0,"opus":0})");
    auto history = parsed(studio->nextOfType("history"));
    EXPECT_TRUE(history.at("items").as_array().empty());
    EXPECT_EQ(history.at("open"), true);
}

TEST(PortalSockets, ListenerCountsFollowTracksInExactForm)
{
    Room room;
    auto studio = room.ingest();
    // Taking the initial zero count here matters for the end of the test, where the same text is
    // awaited again and must come from the last listener leaving.
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":0,"flac":0,"opus":0})"));
    studio->sendText(hello48k);

    auto a = room.listener();
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":1,"flac":1,"opus":0})"));
    auto b = room.listener();
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":2,"flac":2,"opus":0})"));
    b->sendText(R"({"type":"track","track":"opus"})");
    // The portal makes b's Opus from the lossless track, so b counts for it too.
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":2,"flac":2,"opus":1})"));
    // Followers move with the studio's track; an explicit choice stays.
    studio->sendText(testsupport::studioHello("opus"));
    // a never chose a track and follows the studio to Opus, and b had asked for it already. The
    // studio now sends Opus itself, so b no longer counts for the lossless track: flac 2 - 2 = 0,
    // opus 1 + 1 = 2.
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":2,"flac":0,"opus":2})"));
    a->sendText(R"({"type":"track","track":"flac"})");
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":2,"flac":1,"opus":1})"));
    // Destroying the client is how a listener leaves; the portal has to notice and report the new
    // count unasked.
    a.reset();
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":1,"flac":0,"opus":1})"));
    b.reset();
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":0,"flac":0,"opus":0})"));
}

TEST(PortalSockets, AnotherComputerOrWindowTakesOverTheIngest)
{
    Room room;
    // Signing in again with the same address gives the same account a second key, which stands for
    // the other computer.
    const auto laptop = signIn(room.port(), "studio@example.org", "Laptop");
    const auto secondRoom = createRoom(room.port(), laptop, "Other room");

    auto first = room.ingest();
    ASSERT_EQ(first->handshakeStatus(), 101);
    // Same key, another window: the older one is closed with 4410.
    auto window = room.ingest();
    ASSERT_EQ(window->handshakeStatus(), 101);
    // The result pairs the close code with the reason, and is empty when no close comes in time.
    auto closed = first->waitClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 4410);

    // Another computer of the account, even in another room: 4409 to the older connection.
    WsClient other(room.port(), "/ingest?room=" + secondRoom, laptop);
    ASSERT_EQ(other.handshakeStatus(), 101);
    closed = window->waitClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 4409);
    // The newest stays connected and served.
    EXPECT_TRUE(other.nextOfType("history"));
    // Here an empty result is the good one: no close arrived within 300 ms.
    EXPECT_FALSE(other.waitClosed(300ms));
}

TEST(PortalSockets, ListenersHearTheNameTimeOnAirCountAndRenames)
{
    Room room;
    // Moves the portal's clock on by 90 s without waiting. No studio has connected, so the time on
    // air must run from the room's creation.
    ASSERT_EQ(http(room.port(), "POST", "/dev/clock", R"({"advanceMs":90000})").status, 200);
    auto a = room.listener();
    auto about = parsed(a->nextOfType("room"));
    ASSERT_FALSE(about.empty());
    EXPECT_EQ(about.at("name"), "Show");
    EXPECT_GE(about.at("onAirMs").as_int64(), 90000);
    // Real time since the room was made adds to the 90000 ms; the extra minute leaves room for a
    // slow machine.
    EXPECT_LT(about.at("onAirMs").as_int64(), 90000 + 60000);
    // Every listener hears the count change, with or without a studio attached.
    ASSERT_TRUE(awaitText(*a, R"({"type":"listeners","n":1,"flac":1,"opus":0})"));
    auto b = room.listener();
    ASSERT_TRUE(awaitText(*a, R"({"type":"listeners","n":2,"flac":2,"opus":0})"));
    ASSERT_TRUE(awaitText(*b, R"({"type":"listeners","n":2,"flac":2,"opus":0})"));
    b.reset();
    ASSERT_TRUE(awaitText(*a, R"({"type":"listeners","n":1,"flac":1,"opus":0})"));

    ASSERT_EQ(http(room.port(), "POST", "/api/brelo/rooms/" + room.id + "/name",
                   R"({"name":"Take 2 <final>"})", room.key)
                  .status,
              200);
    // The greeting's room message was consumed above, so this one has to be the rename. The angle
    // brackets must arrive as typed, not escaped.
    auto renamed = parsed(a->nextOfType("room"));
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(renamed.at("name"), "Take 2 <final>");
}

TEST(PortalSockets, ChatRelaysBothWaysWithHistoryAndEnd)
{
    Room room;
    auto studio = room.ingest();
    ASSERT_TRUE(studio->nextOfType("history"));
    auto listener = room.listener();
    // Both histories are read before anyone chats, so the lines below must arrive as live chat
    // messages.
    ASSERT_TRUE(listener->nextOfType("history"));

    listener->sendText(R"({"type":"chat","name":"  Ann ","text":"<b>hi</b> & \"you\""})");
    auto atStudio = parsed(studio->nextOfType("chat"));
    ASSERT_FALSE(atStudio.empty());
    EXPECT_EQ(atStudio.at("name"), "Ann");
    EXPECT_EQ(atStudio.at("text"), "<b>hi</b> & \"you\"");
    EXPECT_EQ(atStudio.at("staff"), false);
    // A listener's line carries an integer slot; the studio's line further down has null there.
    EXPECT_TRUE(atStudio.at("slot").is_int64());
    EXPECT_TRUE(atStudio.at("at").is_int64());
    auto echoed = parsed(listener->nextOfType("chat"));
    // Sender and studio get the same stored line, recognisable by its id.
    EXPECT_EQ(echoed.at("id"), atStudio.at("id"));

    // A second line within a second is refused (one message a second); over-long texts are refused.
    listener->sendText(R"({"type":"chat","name":"Ann","text":"too soon"})");
    // Waits out the one-second limit, so that the 501-character line can be refused only for its
    // length.
    std::this_thread::sleep_for(1100ms);
    listener->sendText("{\"type\":\"chat\",\"name\":\"Ann\",\"text\":\"" + std::string(501, 'x') + "\"}");
    studio->sendText(R"({"type":"chat","text":"Thanks!"})");
    // nextOfType returns the earliest chat still unread, so a refused line relayed before this one
    // would show up here instead.
    auto staff = parsed(listener->nextOfType("chat"));
    EXPECT_EQ(staff.at("text"), "Thanks!");
    EXPECT_EQ(staff.at("staff"), true);
    EXPECT_TRUE(staff.at("slot").is_null());
    auto staffAtStudio = parsed(studio->nextOfType("chat"));
    EXPECT_EQ(staffAtStudio.at("text"), "Thanks!") << "no other line got through in between";

    // A newcomer and a reconnecting studio get the same history, oldest first.
    auto late = room.listener();
    auto history = parsed(late->nextOfType("history"));
    // Two items, Ann's line and the studio's answer: the refused lines were not stored either.
    ASSERT_EQ(history.at("items").as_array().size(), 2u);
    EXPECT_EQ(history.at("items").as_array()[0].at("name"), "Ann");
    EXPECT_EQ(history.at("items").as_array()[1].at("text"), "Thanks!");

    ASSERT_EQ(http(room.port(), "POST", "/api/brelo/rooms/" + room.id + "/end", "{}", room.key).status, 200);
    for (auto* c : {studio.get(), listener.get(), late.get()})
    {
        // The ended text must come before the close frame, so that a client learns why its socket
        // closes.
        EXPECT_TRUE(c->nextOfType("ended"));
        auto closed = c->waitClosed();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->first, 1000);
        EXPECT_EQ(closed->second, "ended");
    }
    // The ended room's chat stays readable, closed.
    auto reader = room.listener();
    // An ended room still accepts listeners, though an ingest gets 410. The newcomer receives the
    // history with open false, then the ended message.
    auto closedHistory = parsed(reader->nextOfType("history"));
    EXPECT_EQ(closedHistory.at("items").as_array().size(), 2u);
    EXPECT_EQ(closedHistory.at("open"), false);
    EXPECT_TRUE(reader->nextOfType("ended"));
}

TEST(PortalSockets, ChatOlderThanAnHourIsGoneAfterARestart)
{
    Room room;
    {
        auto studio = room.ingest();
        ASSERT_TRUE(studio->nextOfType("history"));
        studio->sendText(R"({"type":"chat","text":"kept"})");
        // Waiting for the echo makes sure the portal has handled the line before it is restarted.
        ASSERT_TRUE(studio->nextOfType("chat"));
    }
    room.portal.restart();
    WsClient listener(room.port(), "/listen?room=" + room.id);
    auto history = parsed(listener.nextOfType("history"));
    ASSERT_EQ(history.at("items").as_array().size(), 1u);
    EXPECT_EQ(history.at("items").as_array()[0].at("text"), "kept");
    // 3600001 ms is one hour and one millisecond, just enough to put the line past the limit
    // whatever real time has passed.
    ASSERT_EQ(http(room.port(), "POST", "/dev/clock", R"({"advanceMs":3600001})").status, 200);
    // The history comes on connecting, so a fresh socket is needed to see what is left.
    WsClient later(room.port(), "/listen?room=" + room.id);
    EXPECT_TRUE(parsed(later.nextOfType("history")).at("items").as_array().empty());
}

TEST(PortalSockets, FramesReachListenersOfTheirTrackUnchanged)
{
    Room room;
    auto studio = room.ingest();
    ASSERT_TRUE(studio->nextOfType("history"));
    // The hello must be in place before the listeners join, or the first message checked below
    // might not be the hello.
    greet(*studio);
    auto flacFan = room.listener();
    auto opusFan = room.listener();
    opusFan->sendText(R"({"type":"track","track":"opus"})");
    // The Opus choice has to be in force before the first frame is sent, or that listener could
    // miss Opus frames or get lossless ones.
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":2,"flac":2,"opus":1})"));
    // The listener hears the current hello first.
    auto greeting = flacFan->next();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->data, hello48k);
    ASSERT_TRUE(flacFan->nextOfType("history"));

    std::vector<std::string> sent;
    for (std::uint32_t seq = 1; seq <= 20; ++seq)
    {
        // Odd numbers are lossless and even ones Opus, so sent[0] holds frame 1 and sent[1] frame
        // 2.
        sent.push_back(seq % 2 ? flacFrame(seq) : opusFrame(seq));
        studio->sendBinary(sent.back());
    }
    auto collect = [](WsClient& c, std::size_t n)
    {
        std::vector<std::string> got;
        while (got.size() < n)
        {
            auto m = c.next();
            // Stops on a timeout with fewer than n frames; the size checks after the calls turn
            // that into a failure.
            if (!m)
                break;
            if (m->binary)
                got.push_back(m->data);
        }
        return got;
    };
    const auto flacGot = collect(*flacFan, 10);
    const auto opusGot = collect(*opusFan, 10);
    ASSERT_EQ(flacGot.size(), 10u);
    ASSERT_EQ(opusGot.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
    {
        // For i = 3 this compares with sent[6], frame 7, and the Opus line with sent[7], frame 8.
        // A lost, repeated or reordered frame shifts the match.
        EXPECT_EQ(flacGot[i], sent[2 * i]) << "flac frame " << i;
        EXPECT_EQ(opusGot[i], sent[2 * i + 1]) << "opus frame " << i;
    }
}

TEST(PortalSockets, BadFramesAndOversizedMessagesDisturbNobodyElse)
{
    Room room;
    auto studio = room.ingest();
    ASSERT_TRUE(studio->nextOfType("history"));
    greet(*studio);
    auto listener = room.listener();
    ASSERT_TRUE(listener->nextOfType("history"));

    std::string badTrack = flacFrame(2);
    // The first byte names the track, and 7 is not a known one.
    badTrack[0] = 7;
    std::string badOpus = opusFrame(3);
    badOpus.pop_back();
    const std::vector<std::string> bad = {
        "", "short", badTrack, badOpus, flacFrame(4, 48000, 70000), std::string(10, '\3')};
    // Good frames 1 and 5 enclose the bad input on one socket, which is handled in order. Reading
    // 1 and then 5 with plain next() shows that nothing in between was passed on.
    studio->sendBinary(flacFrame(1));
    for (const auto& b : bad)
        studio->sendBinary(b);
    studio->sendText("not json {");
    studio->sendBinary(flacFrame(5));
    auto first = listener->next();
    auto second = listener->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, flacFrame(1));
    EXPECT_EQ(second->data, flacFrame(5));
    EXPECT_FALSE(studio->waitClosed(200ms)) << "malformed frames are dropped, the studio stays";

    // A message past the socket limit ends only the sender's connection; others keep the room.
    auto intruder = room.ingest();
    // The intruder uses the same key and so takes over the ingest; the studio's socket must be
    // closed before the oversized message is sent.
    ASSERT_TRUE(studio->waitClosed());
    ASSERT_TRUE(intruder->nextOfType("history"));
    // 2 MiB in a single message. 1009 is the standard WebSocket close code for a message that is
    // too big.
    intruder->sendBinary(std::string(2 * 1024 * 1024, '\3'));
    auto closed = intruder->waitClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 1009);
    EXPECT_FALSE(listener->waitClosed(200ms));
    auto studioAgain = room.ingest();
    ASSERT_TRUE(studioAgain->nextOfType("history"));
    studioAgain->sendBinary(flacFrame(6));
    // Frame 6 is the very next message, so no part of the oversized one reached the listener.
    auto third = listener->next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->data, flacFrame(6));
}

TEST(PortalSockets, ASlowListenerNeverHoldsUpTheOthers)
{
    Room room;
    auto studio = room.ingest();
    ASSERT_TRUE(studio->nextOfType("history"));
    studio->sendText(hello48k);
    auto fast = room.listener();
    auto slow = room.listener(10s); // takes one message, then stalls
    // Both listeners must be counted before the burst starts, or the fast one could miss the first
    // frames.
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":2,"flac":2,"opus":0})"));
    ASSERT_TRUE(fast->nextOfType("history"));

    // 4 MB in 64 KB-ish frames: far more than the stalled socket's buffers hold.
    constexpr std::uint32_t frames = 70;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t seq = 1; seq <= frames; ++seq)
        studio->sendBinary(flacFrame(seq, 48000, 60000));
    std::uint32_t got = 0;
    while (got < frames)
    {
        auto m = fast->next(5000ms);
        if (!m)
            break;
        // Texts such as count changes are read but not counted as frames.
        got += m->binary ? 1 : 0;
    }
    EXPECT_EQ(got, frames) << "the fast listener must get every frame";
    // Five seconds is well below the slow listener's 10 s delay, so a portal that waited for it
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The studio's own socket still answers at once.
    studio->sendText(R"({"type":"chat","text":"still here"})");
    EXPECT_TRUE(studio->nextOfType("chat", 2000ms));
}

// Development mode only: tests close a studio's socket with any code, as a refusal or a network drop
// would, and read which API requests a client made.
TEST(PortalSockets, DevelopmentHooksCloseTheIngestAndListRequests)
{
    Room room;
    auto studio = room.ingest();
    ASSERT_EQ(studio->handshakeStatus(), 101);
    greet(*studio);
    const std::string close = "/dev/ingest/close";
    EXPECT_EQ(http(room.port(), "POST", close, R"({"room":"nosuchroom","code":4403})").status, 404);
    EXPECT_EQ(http(room.port(), "POST", close, "{\"room\":\"" + room.id + "\",\"code\":1005}").status, 400)
        << "1005 may never be sent in a close frame";
    // A missing code is refused as well. None of these refused calls may close the socket, since
    // the close read below must be the 4403 one.
    EXPECT_EQ(http(room.port(), "POST", close, "{\"room\":\"" + room.id + "\"}").status, 400);
    ASSERT_EQ(http(room.port(), "POST", close,
                   "{\"room\":\"" + room.id + "\",\"code\":4403,\"reason\":\"no access\"}")
                  .status,
              200);
    const auto closed = studio->waitClosed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 4403);
    EXPECT_EQ(closed->second, "no access");
    // The room itself goes on: the studio may connect again.
    EXPECT_EQ(room.ingest()->handshakeStatus(), 101);

    // A rename with a bad key, made to fail on purpose: it should be the last entry in the request
    // list, recorded with its 401.
    EXPECT_EQ(
        http(room.port(), "POST", "/api/brelo/rooms/" + room.id + "/name", R"({"name":"x"})", "bad").status,
        401);
    const auto seen = boost::json::parse(http(room.port(), "GET", "/dev/requests").body).as_array();
    ASSERT_GE(seen.size(), 4u) << "sign-in (two), the room and the rename";
    EXPECT_EQ(seen.back().at("method"), "POST");
    EXPECT_EQ(seen.back().at("path").as_string(), "/api/brelo/rooms/" + room.id + "/name");
    EXPECT_EQ(seen.back().at("status"), 401);
    // The portal was started for this test alone, so its first request is the sign-in made by
    // Room.
    EXPECT_EQ(seen.front().at("path"), "/api/brelo/login/request");
}

TEST(PortalSockets, AnOpusListenerOfALosslessStudioHearsOpusThePortalMakes)
{
    Room room;
    auto studio = room.ingest();
    ASSERT_TRUE(studio->nextOfType("history"));
    greet(*studio);
    auto listener = room.listener();
    const auto offer = listener->nextOfType("tracks");
    ASSERT_TRUE(offer);
    // The studio's hello offers only the lossless track, yet Opus is listed too because the portal
    // can make it.
    EXPECT_EQ(*offer, R"({"type":"tracks","flac":true,"opus":true})");
    listener->sendText(R"({"type":"track","track":"opus"})");
    // One listener counts under both tracks: it hears Opus, which is made from the lossless one.
    ASSERT_TRUE(awaitText(*studio, R"({"type":"listeners","n":1,"flac":1,"opus":1})"));

    const auto flac = tonecheck::flacTone(48000, 2.0);
    for (const auto& f : flac)
        studio->sendBinary(f);
    std::vector<std::string> opus;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Expects one Opus frame for each lossless frame sent, within 5 s in all.
    while (opus.size() < flac.size() && std::chrono::steady_clock::now() < deadline)
    {
        const auto m = listener->next();
        if (!m)
            break;
        // The first byte is the track, 2 for Opus. Texts are let through by the binary test.
        ASSERT_FALSE(m->binary && static_cast<std::uint8_t>(m->data[0]) != 2) << "a lossless frame came";
        if (m->binary)
            opus.push_back(m->data);
    }
    ASSERT_EQ(opus.size(), flac.size());
    // The Opus bytes are made by the portal and cannot be compared with anything sent, so the
    // frames are checked by the tone they carry.
    tonecheck::expectTone(tonecheck::listen(opus));
}
