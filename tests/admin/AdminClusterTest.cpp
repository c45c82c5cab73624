// The admin command on the loopback cluster's PostgreSQL: the api process applies each action, and
// the bus carries it to the ingest holding the studio and to the edges holding the listeners.
#include "tests/admin/AdminRun.h"
#include "tests/cluster/Cluster.h"
#include "tests/support/PortalProcess.h"
#include "tests/support/StudioHello.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace clustertest;
using namespace portaltest;
using namespace std::chrono_literals;

namespace
{
const std::string hello = testsupport::studioHello();

// The store's URL as the cluster script announced it.
std::string storeOf(const Cluster& cluster)
{
    // Read from the script's saved output. An empty result means the mark was not in it, which the
    // test asserts on before building a command line.
    const auto out = testsupport::readFile(cluster.folder() + "/cluster.out");
    const std::string mark = "PostgreSQL at ";
    const auto at = out.find(mark);
    if (at == std::string::npos)
        return {};
    const auto from = at + mark.size();
    // The URL ends at the first blank or line end. If neither follows, npos - from is still at
    // least as long as the text left, so substr takes the rest.
    return out.substr(from, out.find_first_of(" \r\n", from) - from);
}

// The file the cluster keeps its PostgreSQL password in (scram: the console needs it too).
std::string storePasswordFileOf(const Cluster& cluster)
{
    const auto out = testsupport::readFile(cluster.folder() + "/cluster.out");
    const std::string mark = "its password in ";
    const auto at = out.find(mark);
    if (at == std::string::npos)
        return {};
    const auto from = at + mark.size();
    // A closing parenthesis ends the path here, since the script prints it inside brackets. A
    // space does not, so a folder name may hold one.
    return out.substr(from, out.find_first_of(")\r\n", from) - from);
}

// Waits for the history that answers the hello, so that the admin action which follows meets an
// attached studio. EXPECT is used because ASSERT cannot return from a function with a result.
std::unique_ptr<WsClient> studioAt(unsigned short port, const std::string& room, const std::string& key)
{
    auto ws = std::make_unique<WsClient>(port, "/ingest?room=" + room, key);
    EXPECT_EQ(ws->handshakeStatus(), 101);
    ws->sendText(hello);
    EXPECT_TRUE(ws->nextOfType("history", 10s));
    return ws;
}
} // namespace

TEST(AdminOnCluster, DenyRevokeAndEndReachTheIngestAndEveryEdge)
{
    Cluster cluster;
    const auto store = storeOf(cluster);
    ASSERT_FALSE(store.empty()) << testsupport::readFile(cluster.folder() + "/cluster.out");
    const auto passwordFile = storePasswordFileOf(cluster);
    ASSERT_FALSE(passwordFile.empty()) << testsupport::readFile(cluster.folder() + "/cluster.out");
    const auto admin = [&](const std::string& words)
    { return runAdmin("--store '" + store + "' --store-password-file '" + passwordFile + "' " + words); };
    const auto api = cluster.portOf("api1");
    const auto ingest = cluster.portOf("ingest2"); // not the api process: the close crosses the bus
    const auto key = signIn(api, "jo@example.org");

    {
        const auto room = createRoom(api, key, "Ended by the operator");
        auto studio = studioAt(ingest, room, key);
        WsClient one(cluster.portOf("edge1"), "/listen?room=" + room);
        WsClient two(cluster.portOf("edge2"), "/listen?room=" + room);
        // Both listeners must have joined before the count is polled and the room ended.
        ASSERT_TRUE(one.nextOfType("history", 10s));
        ASSERT_TRUE(two.nextOfType("history", 10s));
        // Each edge reports its own listener; the console adds them up.
        EXPECT_TRUE(eventually([&] { return admin("rooms").output.find("  2 (2/0)  ") != std::string::npos; },
                               20s, 200ms))
            << admin("rooms").output;
        // Run only after the count of 2 was polled for, one listener from each edge.
        const auto ended = admin("end " + room);
        ASSERT_EQ(ended.exitCode, 0) << ended.output;
        EXPECT_TRUE(one.nextOfType("ended", 15s));
        EXPECT_TRUE(two.nextOfType("ended", 15s));
        const auto closed = studio->waitClosed(15s);
        // The result is dereferenced next, so a timeout has to stop the test here.
        ASSERT_TRUE(closed);
        EXPECT_EQ(*closed, std::make_pair(1000, std::string("ended")));
    }
    {
        // The key outlives the ended room, so the same account can open another.
        const auto room = createRoom(api, key, "Denied");
        auto studio = studioAt(ingest, room, key);
        ASSERT_EQ(admin("deny jo@example.org").exitCode, 0);
        const auto closed = studio->waitClosed(15s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->first, 4403);
        // The refusal comes from the api process, while the close above was seen on the ingest.
        EXPECT_EQ(http(api, "POST", "/api/brelo/rooms", R"({"name":"Again"})", key).status, 403);
        // Needed by the next block too: a denied account gets 403 for a new room.
        ASSERT_EQ(admin("allow jo@example.org").exitCode, 0);
    }
    {
        const auto room = createRoom(api, key, "Revoked");
        auto studio = studioAt(ingest, room, key);
        // Without a computer name this takes the account's keys as a whole. It comes last because
        // the key cannot open another room afterwards.
        ASSERT_EQ(admin("revoke jo@example.org").exitCode, 0);
        const auto closed = studio->waitClosed(15s);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->first, 4401);
    }
    const auto log = admin("log");
    // Checks that each action is listed beside the Unix user who ran it, whatever the order of the
    // lines.
    for (const auto* action : {"end", "deny", "allow", "revoke"})
        EXPECT_NE(log.output.find(std::string("  ") + unixUserName() + "  " + action), std::string::npos)
            << log.output;
}
