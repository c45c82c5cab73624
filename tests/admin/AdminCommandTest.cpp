// brelo-portal admin on the store of a running portal, SQLite and PostgreSQL: each change reaches the
// live connections (deny 4403, revoke 4401, end "ended"), the listings show the store, and admin log
// names who did what.
#include "tests/admin/AdminRun.h"
#include "tests/service/PostgresServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/StudioHello.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>

using namespace portaltest;
using namespace std::chrono_literals;

namespace
{
// Initialised with the program's globals, so the server is asked for before any test runs.
const auto* const server = &postgres();
const std::string hello = testsupport::studioHello();

// The parameter of the suite: each TEST_P below runs once for each store.
enum class Kind
{
    Sqlite,
    Postgres
};

// A development portal on a fresh store of the kind, and the admin command on that same store.
class AdminOnStore : public ::testing::TestWithParam<Kind>
{
protected:
    // GoogleTest builds a new fixture for each test, so no test sees the accounts, rooms or log of
    // another.
    void SetUp() override
    {
        if (GetParam() == Kind::Postgres)
        {
            // A fatal failure in SetUp makes GoogleTest skip the test body, so the null portal is
            // not used.
            ASSERT_FALSE(server->url().empty()) << server->why();
            // The database has to exist before the portal starts on it. For SQLite the order is
            // the reverse: the portal is started without a store, and its path is asked for
            // afterwards.
            url = postgres().freshDatabase();
            portal = std::make_unique<PortalProcess>(std::vector<std::string>{"--dev", "--store", url});
        }
        else
        {
            portal = std::make_unique<PortalProcess>(std::vector<std::string>{"--dev"});
            url = portal->dbPath();
        }
    }

    AdminRun admin(const std::string& words) { return runAdmin("--store '" + url + "' " + words); }

    // A studio attached to a new room of the account: the room id and its ingest socket.
    std::pair<std::string, std::unique_ptr<WsClient>> liveStudio(const std::string& key)
    {
        const auto room = createRoom(portal->port(), key);
        auto ws = std::make_unique<WsClient>(portal->port(), "/ingest?room=" + room, key);
        EXPECT_EQ(ws->handshakeStatus(), 101);
        // The history answers the hello. Waiting for it means the studio is attached before the
        // caller runs an admin command.
        ws->sendText(hello);
        EXPECT_TRUE(ws->nextOfType("history"));
        return {room, std::move(ws)};
    }

    // The PostgreSQL URL or the SQLite path, set by SetUp and put into each admin command line.
    std::string url;
    std::unique_ptr<PortalProcess> portal;
};

// Gives the bare status, so that a refusal (403) can be compared as easily as a success (200).
// Each success leaves one more room in the account.
int roomStatus(unsigned short port, const std::string& key)
{
    return http(port, "POST", "/api/brelo/rooms", R"({"name":"Another"})", key).status;
}
} // namespace

// The second account is the control: its ingest and its right to open rooms must survive the
// denial of the first.
TEST_P(AdminOnStore, DenyClosesTheLiveIngestWith4403AndStopsNewRoomsUntilAllowed)
{
    const auto key = signIn(portal->port(), "jo@example.org");
    auto [room, studio] = liveStudio(key);
    const auto other = signIn(portal->port(), "ann@example.org");
    auto [otherRoom, otherStudio] = liveStudio(other);

    const auto denied = admin("deny Jo@Example.org");
    ASSERT_EQ(denied.exitCode, 0) << denied.output;
    const auto closed = studio->waitClosed(10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 4403);
    // Here an empty result is the pass: 300 ms go by without a close. The check follows the first
    // studio's close, so the denial has already been applied.
    EXPECT_FALSE(otherStudio->waitClosed(300ms)) << "another account's ingest stays";
    EXPECT_NE(portal->logText().find("admin deny jo@example.org by " + unixUserName() +
                                     ": closed the ingest of room " + room),
              std::string::npos)
        << portal->logText();

    // Development mode lets every account broadcast, except one an operator denied; its key stays
    // signed in, but its rooms' ingest is refused.
    EXPECT_EQ(roomStatus(portal->port(), key), 403);
    // The status is 403 and not 401: the key is still known, and it is the account that is
    // refused.
    EXPECT_EQ(WsClient(portal->port(), "/ingest?room=" + room, key).handshakeStatus(), 403);
    EXPECT_EQ(roomStatus(portal->port(), other), 200);

    ASSERT_EQ(admin("allow jo@example.org").exitCode, 0);
    EXPECT_EQ(roomStatus(portal->port(), key), 200);
    // The old room takes its studio back, so a denial closes the connection without ending the
    // room. An ended room would answer 410.
    EXPECT_EQ(WsClient(portal->port(), "/ingest?room=" + room, key).handshakeStatus(), 101);
}

// Two keys of one account show the two forms of the command: with a computer name it takes that
// key, without one it takes those that are left.
TEST_P(AdminOnStore, RevokeStopsTheKeysAtOnceAndClosesTheirIngestWith4401)
{
    const auto mac = signIn(portal->port(), "jo@example.org", "Studio Mac");
    const auto laptop = signIn(portal->port(), "jo@example.org", "Laptop");
    auto [room, studio] = liveStudio(mac);

    const auto devices = admin("--json devices jo@example.org");
    ASSERT_EQ(devices.exitCode, 0) << devices.output;
    const auto list = boost::json::parse(devices.output).as_array();
    ASSERT_EQ(list.size(), 2u);
    // Laptop signed in second and is listed first. The names also sort that way, so this data fits
    // both newest-first and alphabetical order.
    EXPECT_EQ(list[0].at("computer").as_string(), "Laptop");
    EXPECT_EQ(list[1].at("computer").as_string(), "Studio Mac");
    // Opening the ingest in liveStudio used this key.
    EXPECT_FALSE(list[1].at("lastUsed").is_null()) << "the live key has been used";

    // The quotes keep the name with its space one argument; a third word would be a usage error.
    const auto revoked = admin("revoke jo@example.org 'Studio Mac'");
    ASSERT_EQ(revoked.exitCode, 0) << revoked.output;
    const auto closed = studio->waitClosed(10s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->first, 4401);
    // A revoked key gets 401, as one that is not signed in, while the laptop's key still works.
    EXPECT_EQ(http(portal->port(), "GET", "/api/brelo/projects", "", mac).status, 401);
    EXPECT_EQ(http(portal->port(), "GET", "/api/brelo/projects", "", laptop).status, 200);

    ASSERT_EQ(admin("revoke jo@example.org").exitCode, 0);
    EXPECT_EQ(http(portal->port(), "GET", "/api/brelo/projects", "", laptop).status, 401);
    // With no keys left the command reports status 1 instead of succeeding with nothing done.
    const auto again = admin("revoke jo@example.org");
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.output, "brelo-portal admin: no device keys for jo@example.org\n");
}

TEST_P(AdminOnStore, EndIsTheStudiosOwnEndForListenersAndStudio)
{
    const auto key = signIn(portal->port(), "jo@example.org");
    auto [room, studio] = liveStudio(key);
    // Sent before the end, so that the transcript read at the bottom holds exactly this one line.
    studio->sendText(R"({"type":"chat","text":"welcome"})");
    ASSERT_TRUE(studio->nextOfType("chat"));
    WsClient listener(portal->port(), "/listen?room=" + room);
    // The listener must be in the room before it is ended, or it could miss the "ended" message.
    ASSERT_TRUE(listener.nextOfType("history"));

    const auto ended = admin("end " + room);
    ASSERT_EQ(ended.exitCode, 0) << ended.output;
    // The listener is told "ended" first and then closed with 1000, the normal WebSocket close,
    // unlike the 4403 and 4401 of a denial and a revocation.
    EXPECT_TRUE(listener.nextOfType("ended", 10s));
    const auto listenerClosed = listener.waitClosed(5s);
    ASSERT_TRUE(listenerClosed);
    EXPECT_EQ(listenerClosed->first, 1000);
    const auto studioClosed = studio->waitClosed(5s);
    ASSERT_TRUE(studioClosed);
    EXPECT_EQ(*studioClosed, std::make_pair(1000, std::string("ended")));
    // 410 holds even for the owner's valid key: an ended room cannot be taken up again.
    EXPECT_EQ(WsClient(portal->port(), "/ingest?room=" + room, key).handshakeStatus(), 410);

    // Ending is not repeatable: the second call changes nothing and says so with status 1.
    const auto twice = admin("end " + room);
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_EQ(twice.output, "brelo-portal admin: room " + room + " has already ended\n");

    // The transcript stays readable after the end.
    const auto chat = admin("--json chat " + room);
    ASSERT_EQ(chat.exitCode, 0) << chat.output;
    const auto lines = boost::json::parse(chat.output).as_array();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("text").as_string(), "welcome");
    EXPECT_TRUE(lines[0].at("studio").as_bool());
    // The plain listing marks the studio's own lines with "(studio)", where the JSON form has a
    // boolean.
    const auto text = admin("chat " + room);
    EXPECT_NE(text.output.find(" (studio): welcome\n"), std::string::npos) << text.output;
}

TEST_P(AdminOnStore, ListingsShowTheStoreAndTheLogNamesWhoDidWhat)
{
    const auto key = signIn(portal->port(), "jo@example.org");
    auto [room, studio] = liveStudio(key);
    // Neither of these two addresses has signed in. Allowing or denying one is enough to make it
    // appear among the accounts, which gives three with jo.
    ASSERT_EQ(admin("allow ann@example.org").exitCode, 0);
    ASSERT_EQ(admin("deny eve@example.org").exitCode, 0);

    const auto accounts = admin("--json accounts");
    ASSERT_EQ(accounts.exitCode, 0) << accounts.output;
    const auto list = boost::json::parse(accounts.output).as_array();
    ASSERT_EQ(list.size(), 3u);
    // The fixed indexes rely on the listing being sorted by address: ann, eve, jo.
    EXPECT_EQ(list[0].at("email").as_string(), "ann@example.org");
    EXPECT_TRUE(list[0].at("mayBroadcast").as_bool());
    EXPECT_EQ(list[1].at("email").as_string(), "eve@example.org");
    EXPECT_TRUE(list[1].at("denied").as_bool());
    EXPECT_FALSE(list[1].at("mayBroadcast").as_bool());
    EXPECT_EQ(list[2].at("email").as_string(), "jo@example.org");
    // One device from the single signIn and one open room from liveStudio.
    EXPECT_EQ(list[2].at("devices").as_int64(), 1);
    EXPECT_EQ(list[2].at("openRooms").as_int64(), 1);

    const auto table = admin("accounts");
    EXPECT_NE(table.output.find("EMAIL            MAY BROADCAST  DEVICES"), std::string::npos)
        << table.output;
    // Columns are padded to their widest cell plus two spaces. The addresses have 15 characters,
    // so the second column starts after 17, and "denied" is filled up to the 13 of "MAY BROADCAST"
    // plus two.
    EXPECT_NE(table.output.find("eve@example.org  denied         0"), std::string::npos) << table.output;

    // Two listeners following the studio's lossless track, one on Opus: the service reports them.
    WsClient a(portal->port(), "/listen?room=" + room), b(portal->port(), "/listen?room=" + room),
        c(portal->port(), "/listen?room=" + room);
    c.sendText(R"({"type":"track","track":"opus"})");
    // Kept outside the lambda, so that the last listing can be printed on failure and checked
    // further after success.
    boost::json::array roomList;
    // The counts reach the store some time after the listeners join, so the command is repeated
    // for up to 20 s. A failed run counts as not yet.
    const auto listed = testsupport::eventually(
        [&]
        {
            const auto rooms = admin("--json rooms");
            if (rooms.exitCode != 0)
                return false;
            roomList = boost::json::parse(rooms.output).as_array();
            return roomList.size() == 1 &&
                   roomList[0].at("listeners") ==
                       boost::json::value(boost::json::object{{"flac", 2}, {"opus", 1}});
        },
        20s, 200ms);
    ASSERT_TRUE(listed) << boost::json::serialize(roomList);
    EXPECT_EQ(roomList[0].at("room").as_string(), room);
    EXPECT_EQ(roomList[0].at("email").as_string(), "jo@example.org");
    EXPECT_TRUE(roomList[0].at("ended").is_null());
    const auto roomTable = admin("rooms");
    // The total comes first, then FLAC and Opus: 2 + 1 = 3.
    EXPECT_NE(roomTable.output.find("  3 (2/1)  "), std::string::npos) << roomTable.output;

    ASSERT_EQ(admin("end " + room).exitCode, 0);
    const auto log = admin("--json log");
    ASSERT_EQ(log.exitCode, 0) << log.output;
    const auto actions = boost::json::parse(log.output).as_array();
    // The listings run in between leave no entry. Only the three changes are logged, oldest first.
    ASSERT_EQ(actions.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"allow", "ann@example.org"}, {"deny", "eve@example.org"}, {"end", room}};
    // The size asserted above keeps the index inside actions.
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(actions[i].at("action").as_string(), expected[i].first);
        EXPECT_EQ(actions[i].at("target").as_string(), expected[i].second);
        EXPECT_EQ(actions[i].at("user").as_string(), unixUserName());
    }
    const auto logTable = admin("log");
    // The action is padded to eight characters, so "end" is followed by five spaces.
    EXPECT_NE(logTable.output.find("  " + unixUserName() + "  end     " + room), std::string::npos)
        << logTable.output;
    // The service notes each action it applies in its own log.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return portal->logText().find("admin end " + room + " by " + unixUserName()) != std::string::npos;
        },
        10s))
        << portal->logText();
}

// The generator names each run after its store, so a failure shows which one it was on.
INSTANTIATE_TEST_SUITE_P(Stores, AdminOnStore, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const auto& p) { return p.param == Kind::Sqlite ? "Sqlite" : "Postgres"; });

// Bad use says what is wrong in one line with status 2; a missing thing is status 1; --help is 0.
TEST(AdminUse, ExitStatusAndOneLine)
{
    // Only its database is used here, by the cases that get as far as looking something up.
    PortalProcess portal({"--dev"});
    // --db names the store here, where the tests above use --store.
    const auto db = "--db '" + portal.dbPath() + "' ";
    struct Case
    {
        std::string words;
        int exitCode;
        std::string says;
    };
    // Status 2 rows are refused for their form alone. Status 1 rows are well formed and fail on
    // lookup: abc123 passes as a room id, which "../x" does not, but no such room exists.
    const std::vector<Case> cases = {
        {"", 2, "brelo-portal admin: give a command (brelo-portal admin --help lists them)\n"},
        {"frob", 2, "brelo-portal admin: unknown command \"frob\" (brelo-portal admin --help lists them)\n"},
        {"deny", 2, "brelo-portal admin: usage: brelo-portal admin deny EMAIL\n"},
        {"revoke a@example.org Mac extra", 2,
         "brelo-portal admin: usage: brelo-portal admin revoke EMAIL [COMPUTER]\n"},
        {"deny not-an-address", 2, "brelo-portal admin: \"not-an-address\" is not a mail address\n"},
        {"end '../x'", 2, "brelo-portal admin: \"../x\" is not a room id\n"},
        {"--colour accounts", 2,
         "brelo-portal admin: unknown option --colour (brelo-portal admin --help lists them)\n"},
        {"devices nobody@example.org", 1, "brelo-portal admin: no account nobody@example.org\n"},
        {"end abc123", 1, "brelo-portal admin: no room abc123\n"},
        {"chat abc123", 1, "brelo-portal admin: no room abc123\n"},
    };
    for (const auto& c : cases)
    {
        // The options come first, so empty words leave a command line with a store and no command.
        const auto r = runAdmin(db + c.words);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.words;
        // The whole output is compared, so an extra line or a missing line end fails too.
        EXPECT_EQ(r.output, c.says) << c.words;
    }
    // A named file that cannot be read is an error; the command does not carry on without it.
    const auto store = runAdmin("--env-file /nonexistent/brelo-portal accounts");
    EXPECT_EQ(store.exitCode, 2);
    EXPECT_EQ(store.output, "brelo-portal admin: cannot read /nonexistent/brelo-portal\n");

    for (const auto* command :
         {"accounts", "allow", "deny", "devices", "revoke", "rooms", "end", "chat", "log"})
    {
        // No store is given and required arguments are left out: --help is answered before either
        // is asked for.
        const auto help = runAdmin(std::string(command) + " --help");
        EXPECT_EQ(help.exitCode, 0) << command;
        // rfind from position 0 can match only at the start, so this tests how the text begins.
        EXPECT_EQ(help.output.rfind(std::string("usage: brelo-portal admin"), 0), 0u) << help.output;
        // The command name follows the bracketed options in the usage line.
        EXPECT_NE(help.output.find(std::string("] ") + command), std::string::npos) << help.output;
    }
    const auto all = runAdmin("--help");
    EXPECT_EQ(all.exitCode, 0);
    EXPECT_NE(all.output.find("  revoke EMAIL [COMPUTER]  "), std::string::npos) << all.output;
}

// The store comes from the service's environment file when the command line names none.
TEST(AdminUse, TheEnvironmentFileNamesTheStore)
{
    PortalProcess portal({"--dev"});
    const auto file = portal.folder() + "/brelo-portal.env";
    {
        // The inner block closes the stream, so the text is on disk before the command reads it.
        // The comment line, the extra setting and the quoted value check that the reader copes
        // with each.
        std::ofstream out(file);
        out << "# as /etc/default/brelo-portal\nBRELO_DEV=1\nBRELO_DB=\"" << portal.dbPath() << "\"\n";
    }
    ASSERT_EQ(runAdmin("--env-file '" + file + "' allow jo@example.org").exitCode, 0);
    // Read back through --db, which shows that the change went into the portal's own store and not
    // into some default one.
    const auto listed = runAdmin("--db '" + portal.dbPath() + "' --json accounts");
    EXPECT_NE(listed.output.find("\"jo@example.org\""), std::string::npos) << listed.output;
}
