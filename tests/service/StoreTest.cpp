// One suite for both stores: every case runs against SQLite and against a real PostgreSQL.
#include "service/store/Store.h"
#include "service/store/PostgresStore.h"
#include "service/store/SqliteStore.h"
#include "tests/service/PostgresServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <thread>

using namespace breloportal;
using portaltest::postgres;

namespace
{
const auto* const server = &postgres();

enum class Backend
{
    Sqlite,
    Postgres
};

std::string backendName(const ::testing::TestParamInfo<Backend>& info)
{
    return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

class StoreSuite : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::Postgres)
        {
            ASSERT_FALSE(server->url().empty()) << server->why();
            spec = postgres().freshDatabase();
        }
        else
        {
            scratch = std::make_unique<testsupport::ScratchFolder>("brelo-store-test");
            spec = *scratch / "portal.db";
        }
        store = openStore(spec);
    }
    void TearDown() override
    {
        store.reset();
        scratch.reset();
    }

    std::unique_ptr<testsupport::ScratchFolder> scratch;
    std::string spec;
    std::unique_ptr<Store> store;
};

TEST_P(StoreSuite, OpensTheRightBackend)
{
    if (GetParam() == Backend::Postgres)
        EXPECT_NE(dynamic_cast<PostgresStore*>(store.get()), nullptr);
    else
        EXPECT_NE(dynamic_cast<SqliteStore*>(store.get()), nullptr);
    EXPECT_TRUE(store->healthy());
}

// The order of take-overs: each store's numbers grow, and with a database server two stores on it
// (two processes) never give the same number or an earlier one after a later one.
TEST_P(StoreSuite, OrderNumbersGoForwardAcrossProcessesSharingTheDatabase)
{
    auto other = openStore(spec);
    std::int64_t last = 0, lastOwn = 0;
    for (int i = 0; i < 20; ++i)
    {
        const auto a = store->nextOrder();
        const auto b = other->nextOrder();
        EXPECT_GT(a, lastOwn);
        if (GetParam() == Backend::Postgres)
        {
            EXPECT_GT(a, last);
            EXPECT_GT(b, a);
        }
        lastOwn = a;
        last = std::max(a, b);
    }
}

TEST_P(StoreSuite, AccountsMayBroadcastOnlyWhenAllowed)
{
    EXPECT_FALSE(store->mayBroadcast("nobody@x.org"));
    store->ensureAccount("a@x.org");
    store->ensureAccount("a@x.org"); // twice is fine
    EXPECT_FALSE(store->mayBroadcast("a@x.org"));
    store->setMayBroadcast("a@x.org", true);
    store->setMayBroadcast("b@x.org", true); // makes the account
    EXPECT_TRUE(store->mayBroadcast("a@x.org"));
    EXPECT_TRUE(store->mayBroadcast("b@x.org"));
    store->setMayBroadcast("a@x.org", false);
    EXPECT_FALSE(store->mayBroadcast("a@x.org"));
    store->ensureAccount("b@x.org"); // keeps the right
    EXPECT_TRUE(store->mayBroadcast("b@x.org"));
}

TEST_P(StoreSuite, OneKeyPerComputerAndUnusedKeysStopWorking)
{
    store->putDevice("a@x.org", "Studio Mac", "k1", 1000);
    store->putDevice("a@x.org", "Laptop", "k2", 1000);
    store->putDevice("b@x.org", "Studio Mac", "k3", 1000); // the same name on another account
    EXPECT_EQ(store->accountOfKey("k1"), "a@x.org");
    EXPECT_EQ(store->accountOfKey("k2"), "a@x.org");
    EXPECT_EQ(store->accountOfKey("k3"), "b@x.org");
    EXPECT_EQ(store->accountOfKey("nope"), std::nullopt);

    store->putDevice("a@x.org", "Studio Mac", "k4", 2000); // replaces k1
    EXPECT_EQ(store->accountOfKey("k1"), std::nullopt);
    EXPECT_EQ(store->accountOfKey("k4"), "a@x.org");

    // Created at 1000 and never used: gone once the cutoff passes it; a use brings it back.
    store->setKeyCutoff(1500);
    EXPECT_EQ(store->accountOfKey("k2"), std::nullopt);
    EXPECT_EQ(store->accountOfKey("k4"), "a@x.org");
    store->keyUsed("k2", 1600);
    EXPECT_EQ(store->accountOfKey("k2"), "a@x.org");
    // A new key for the computer starts unused again.
    store->setKeyCutoff(2500);
    store->putDevice("a@x.org", "Laptop", "k5", 2400);
    EXPECT_EQ(store->accountOfKey("k5"), std::nullopt);
}

TEST_P(StoreSuite, RoomsAreAddedRenamedSeenEndedAndPurged)
{
    store->ensureAccount("a@x.org");
    store->addRoom(RoomRecord{"r1", "a@x.org", "Show", 100, 0, 0});
    store->addRoom(RoomRecord{"r2", "a@x.org", "Other", 200, 0, 0});
    store->addRoom(RoomRecord{"r3", "a@x.org", "Old", 300, 0, 0});
    EXPECT_EQ(store->room("none"), std::nullopt);

    store->renameRoom("r1", "New name");
    store->roomSeen("r1", 150);
    const auto r1 = store->room("r1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->email, "a@x.org");
    EXPECT_EQ(r1->name, "New name");
    EXPECT_EQ(r1->createdMs, 100);
    EXPECT_EQ(r1->endedMs, 0);
    EXPECT_EQ(r1->seenMs, 150);

    store->endRoom("r2", 1000);
    store->endRoom("r2", 5000); // the first end stays
    store->endRoom("r3", 3000);
    EXPECT_EQ(store->room("r2")->endedMs, 1000);
    auto open = store->openRooms();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, "r1");
    EXPECT_EQ(open[0].seenMs, 150);

    store->addChat("r2", ChatLine{0, "x", "in r2", false, std::nullopt, 900});
    store->addChat("r3", ChatLine{0, "x", "in r3", false, std::nullopt, 900});
    // Ended before 2000: r2 and its chat; r3 ended later and r1 is open.
    EXPECT_EQ(store->purgeEndedRooms(2000), 1u);
    EXPECT_EQ(store->room("r2"), std::nullopt);
    EXPECT_TRUE(store->chat("r2", 0, 100).empty());
    EXPECT_EQ(store->chat("r3", 0, 100).size(), 1u);
    EXPECT_TRUE(store->room("r1"));
    EXPECT_TRUE(store->room("r3"));
    EXPECT_EQ(store->purgeEndedRooms(2000), 0u);
}

TEST_P(StoreSuite, ChatKeepsOrderAndReadsTheNewestSinceATime)
{
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(
            store->addChat("r1", ChatLine{0, "n" + std::to_string(i), "line " + std::to_string(i), i == 0,
                                          i % 2 ? std::optional<int>(i) : std::nullopt, 100 + i * 10}));
    store->addChat("r2", ChatLine{0, "other", "elsewhere", false, std::nullopt, 120});
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_GT(ids[i], ids[i - 1]);

    const auto all = store->chat("r1", 0, 100);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].id, ids[0]);
    EXPECT_EQ(all[0].name, "n0");
    EXPECT_EQ(all[0].text, "line 0");
    EXPECT_TRUE(all[0].staff);
    EXPECT_EQ(all[0].slot, std::nullopt);
    EXPECT_FALSE(all[1].staff);
    EXPECT_EQ(all[1].slot, 1);
    EXPECT_EQ(all[5].atMs, 150);

    struct Case
    {
        std::int64_t since;
        std::size_t limit;
        std::vector<std::string> texts;
    };
    for (const auto& c : std::vector<Case>{{130, 100, {"line 3", "line 4", "line 5"}},
                                           {0, 2, {"line 4", "line 5"}}, // the newest, oldest first
                                           {110, 3, {"line 3", "line 4", "line 5"}},
                                           {151, 10, {}}})
    {
        std::vector<std::string> got;
        for (const auto& line : store->chat("r1", c.since, c.limit))
            got.push_back(line.text);
        EXPECT_EQ(got, c.texts) << "since " << c.since << " limit " << c.limit;
    }

    store->pruneChat(130); // before 130 goes
    EXPECT_EQ(store->chat("r1", 0, 100).size(), 3u);
    EXPECT_EQ(store->chat("r2", 0, 100).size(), 0u);
}

TEST_P(StoreSuite, CodesFollowTheRules)
{
    const std::string me = "198.51.100.1";
    EXPECT_EQ(store->checkCode("a@x.org", "12345678", me, 1), CodeCheck::NoCode);
    store->issueCode("a@x.org", "12345678", 0);
    EXPECT_EQ(store->checkCode("b@x.org", "12345678", me, 1), CodeCheck::NoCode);
    EXPECT_EQ(store->checkCode("a@x.org", "12345670", me, 1), CodeCheck::Wrong);
    EXPECT_EQ(store->checkCode("a@x.org", "12345678", me, codeLifetimeMs - 1), CodeCheck::Accepted);
    EXPECT_EQ(store->checkCode("a@x.org", "12345678", me, codeLifetimeMs - 1), CodeCheck::NoCode); // used up

    store->issueCode("a@x.org", "11111111", 0);
    EXPECT_EQ(store->checkCode("a@x.org", "11111111", me, codeLifetimeMs), CodeCheck::Expired);
    EXPECT_EQ(store->checkCode("a@x.org", "11111111", me, 1), CodeCheck::NoCode); // expired is dropped

    // Five wrong tries lock this client; another client still gets in; a new code resets the tries.
    store->issueCode("a@x.org", "22222222", 10);
    for (int i = 0; i < maxWrongCodeTries; ++i)
        EXPECT_EQ(store->checkCode("a@x.org", "22222223", me, 10), CodeCheck::Wrong);
    EXPECT_EQ(store->checkCode("a@x.org", "22222222", me, 10), CodeCheck::Locked);
    store->issueCode("a@x.org", "33333333", 20);
    EXPECT_EQ(store->checkCode("a@x.org", "33333333", me, 21), CodeCheck::Accepted);

    store->issueCode("a@x.org", "44444444", 30);
    for (int i = 0; i < maxWrongCodeTries; ++i)
        EXPECT_EQ(store->checkCode("a@x.org", "00000000", "203.0.113.9", 30), CodeCheck::Wrong);
    EXPECT_EQ(store->checkCode("a@x.org", "44444444", "203.0.113.9", 30), CodeCheck::Locked);
    EXPECT_EQ(store->checkCode("a@x.org", "44444444", me, 31), CodeCheck::Accepted);
}

TEST_P(StoreSuite, SpreadOutGuessingEndsTheCode)
{
    store->issueCode("v@x.org", "55555555", 0);
    for (int i = 0; i < maxWrongCodeTriesTotal; ++i)
        ASSERT_EQ(
            store->checkCode("v@x.org", "00000000", "10.0.0." + std::to_string(i / maxWrongCodeTries), 1),
            CodeCheck::Wrong)
            << "try " << i;
    EXPECT_EQ(store->checkCode("v@x.org", "55555555", "203.0.113.7", 2), CodeCheck::Locked);
}

TEST_P(StoreSuite, PruningDropsOnlyExpiredCodes)
{
    store->issueCode("old@x.org", "11111111", 0);
    store->issueCode("new@x.org", "22222222", 5000);
    store->checkCode("new@x.org", "00000000", "c", 5000);
    store->pruneCodes(codeLifetimeMs); // old@ is exactly as old as a code may be
    // Asked at a time the old code would still have been fresh: it is gone all the same.
    EXPECT_EQ(store->checkCode("old@x.org", "11111111", "c", 1), CodeCheck::NoCode);
    EXPECT_EQ(store->checkCode("new@x.org", "22222222", "c", 6000), CodeCheck::Accepted);
}

TEST_P(StoreSuite, RateWindowsSlideAndAreKeptApart)
{
    const RateWindow two{"two", 2, 1000};
    const RateWindow alsoTwo{"also_two", 2, 1000};
    EXPECT_EQ(store->rateWaitMs(two, "a", 0), 0);
    store->rateRecord(two, "a", 100);
    EXPECT_EQ(store->rateWaitMs(two, "a", 150), 0);
    store->rateRecord(two, "a", 300);
    struct Case
    {
        const RateWindow* window;
        std::string key;
        std::int64_t now;
        std::int64_t wait;
    };
    for (const auto& c : std::vector<Case>{{&two, "a", 350, 750}, // the event at 100 leaves at 1100
                                           {&two, "a", 1099, 1},
                                           {&two, "a", 1100, 0},
                                           {&two, "b", 350, 0},      // another key
                                           {&alsoTwo, "a", 350, 0}}) // another window
        EXPECT_EQ(store->rateWaitMs(*c.window, c.key, c.now), c.wait)
            << c.window->name << " " << c.key << " at " << c.now;

    // More recorded than the limit (failures recorded without asking): the wait covers them all.
    const RateWindow one{"one", 1, 1000};
    store->rateRecord(one, "b", 0);
    store->rateRecord(one, "b", 400);
    EXPECT_EQ(store->rateWaitMs(one, "b", 500), 900);

    // Pruning forgets what left the window and keeps the rest.
    store->ratePrune(two, 1100);
    store->rateRecord(two, "a", 1200);
    EXPECT_EQ(store->rateWaitMs(two, "a", 1250), 50); // 300 and 1200 count: 300 leaves at 1300
    store->ratePrune(one, 1300);
    EXPECT_EQ(store->rateWaitMs(one, "b", 1300), 100);
}

// SQLite has one more: the pending codes kept as mailed before they were sealed are dropped.
int newestSchema(Backend b)
{
    return b == Backend::Sqlite ? 6 : 5;
}

TEST_P(StoreSuite, MigrationsRunOnceAndAReopenKeepsEverything)
{
    EXPECT_EQ(store->schemaVersion(), newestSchema(GetParam()));
    store->putDevice("a@x.org", "Mac", "k1", 1000);
    store->issueCode("a@x.org", "12345678", 1000);
    store->rateRecord(RateWindow{"w", 1, 1000}, "k", 1000);
    store.reset();
    store = openStore(spec);
    EXPECT_EQ(store->schemaVersion(), newestSchema(GetParam()));
    EXPECT_EQ(store->accountOfKey("k1"), "a@x.org");
    EXPECT_EQ(store->rateWaitMs(RateWindow{"w", 1, 1000}, "k", 1500), 500);
    EXPECT_EQ(store->checkCode("a@x.org", "12345678", "c", 2000), CodeCheck::Accepted);
}

// What the operator's console reads and changes: a deny outlasts a later allow at start (--allow),
// keys go by computer or all at once, ended rooms leave the list after the cutoff, actions are numbered.
TEST_P(StoreSuite, OperatorViewsAndActions)
{
    store->setMayBroadcast("a@x.org", true);
    store->setDenied("a@x.org", true);
    store->setMayBroadcast("a@x.org", true); // the start's seed list again
    EXPECT_TRUE(store->denied("a@x.org"));
    EXPECT_FALSE(store->denied("b@x.org"));
    EXPECT_FALSE(store->hasAccount("b@x.org"));

    store->putDevice("b@x.org", "Mac", "k1", 1000);
    store->putDevice("b@x.org", "Laptop", "k2", 2000);
    store->keyUsed("k1", 5000);
    store->addRoom(RoomRecord{"r1", "b@x.org", "Old", 100, 0});
    store->addRoom(RoomRecord{"r2", "b@x.org", "New", 200, 0});
    store->addRoom(RoomRecord{"r3", "b@x.org", "Open", 300, 0});
    store->endRoom("r1", 1000);
    store->endRoom("r2", 3000);

    const auto accounts = store->accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[1].email, "b@x.org");
    EXPECT_EQ(accounts[1].devices, 2);
    EXPECT_EQ(accounts[1].lastSeenMs, 5000);
    EXPECT_EQ(accounts[1].openRooms, 1);

    std::vector<std::string> recent;
    for (const auto& r : store->recentRooms(2000))
        recent.push_back(r.id);
    EXPECT_EQ(recent, (std::vector<std::string>{"r3", "r2"}));

    EXPECT_EQ(store->removeDevices("b@x.org", std::string("Nope")), 0u);
    EXPECT_EQ(store->removeDevices("b@x.org", std::string("Mac")), 1u);
    EXPECT_EQ(store->accountOfKey("k1"), std::nullopt);
    ASSERT_EQ(store->devices("b@x.org").size(), 1u);
    EXPECT_EQ(store->devices("b@x.org")[0].name, "Laptop");
    EXPECT_EQ(store->removeDevices("b@x.org", std::nullopt), 1u);
    EXPECT_EQ(store->accountOfKey("k2"), std::nullopt);

    EXPECT_EQ(store->lastAdminAction(), 0);
    const auto first = store->addAdminAction(AdminAction{0, 10, "ops", "deny", "a@x.org"});
    const auto second = store->addAdminAction(AdminAction{0, 20, "ops", "end", "r3"});
    EXPECT_LT(first, second);
    EXPECT_EQ(store->lastAdminAction(), second);
    const auto after = store->adminActions(first);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].action, "end");
    EXPECT_EQ(after[0].target, "r3");
    EXPECT_EQ(after[0].atMs, 20);

    // Each process's listener report replaces its last; old reports are of processes gone.
    store->putRoomListeners("p1", {{"r3", ListenerCounts{3, 2, 1}}}, 1000);
    store->putRoomListeners("p2", {{"r3", ListenerCounts{1, 1, 0}}, {"r2", ListenerCounts{1, 0, 1}}}, 2000);
    store->putRoomListeners("p2", {{"r3", ListenerCounts{2, 2, 0}}}, 3000);
    auto heard = store->roomListeners(0);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard["r3"], (ListenerCounts{5, 4, 1}));
    heard = store->roomListeners(2000);
    EXPECT_EQ(heard["r3"], (ListenerCounts{2, 2, 0}));
    store->putRoomListeners("p2", {}, 4000);
    EXPECT_TRUE(store->roomListeners(2000).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreSuite, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

// SQLite files written before versioned migrations: the first release's schema and the one just before.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(BRELO_FIXTURE_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SqliteUpgrade, OldFilesUpgradeAndKeepTheirData)
{
    for (const char* name : {"store-first-release.sql", "store-before-migrations.sql"})
    {
        SCOPED_TRACE(name);
        const testsupport::ScratchFolder scratch("brelo-store-upgrade");
        const std::string path = scratch / "portal.db";
        const auto sql = fixture(name);
        ASSERT_FALSE(sql.empty());
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            char* err = nullptr;
            const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
            const std::string why = err ? err : "";
            sqlite3_free(err);
            sqlite3_close(db);
            ASSERT_EQ(rc, SQLITE_OK) << why;
        }
        for (int open = 0; open < 2; ++open) // the second open finds nothing to do
        {
            SqliteStore store(path);
            EXPECT_EQ(store.schemaVersion(), 6);
            EXPECT_EQ(store.accountOfKey("hash-of-old-key"), "old@x.org");
            EXPECT_TRUE(store.mayBroadcast("old@x.org"));
            const auto room = store.room("0123456789abcdef");
            ASSERT_TRUE(room);
            EXPECT_EQ(room->name, "Old show");
            const auto lines = store.chat("0123456789abcdef", 0, 10);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].text, "second");
            EXPECT_EQ(lines[1].slot, 3);
            // What the new columns and tables hold works on the old data.
            store.roomSeen("0123456789abcdef", 9000);
            EXPECT_EQ(store.openRooms().at(0).seenMs, 9000);
            store.issueCode("old@x.org", "12345678", 1000);
            EXPECT_EQ(store.checkCode("old@x.org", "12345678", "c", 1001), CodeCheck::Accepted);
        }
    }
}

TEST(SqliteUpgrade, AFileThatIsNotADatabaseIsRefused)
{
    const testsupport::ScratchFolder scratch("brelo-store-upgrade");
    const std::string path = scratch / "portal.db";
    std::ofstream(path) << "this is not a database, only some text that is long enough to be a header";
    EXPECT_THROW(SqliteStore store(path), DatabaseError);
}

// Processes starting together: the advisory lock makes each migration run once, and both open.
TEST(PostgresMigrations, StoresStartingTogetherBothOpen)
{
    ASSERT_FALSE(server->url().empty()) << server->why();
    const auto url = postgres().freshDatabase();
    std::string errors[4];
    int versions[4] = {};
    std::vector<std::thread> starting;
    for (int i = 0; i < 4; ++i)
        starting.emplace_back(
            [&, i]
            {
                try
                {
                    PostgresStore store(url);
                    versions[i] = store.schemaVersion();
                }
                catch (const std::exception& e)
                {
                    errors[i] = e.what();
                }
            });
    for (auto& t : starting)
        t.join();
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(errors[i], "") << "store " << i;
        EXPECT_EQ(versions[i], 5) << "store " << i;
    }
}

TEST(PostgresStore, AnUnreachableServerIsOneClearError)
{
    const auto url = portaltest::PostgresServer::deadUrl();
    try
    {
        PostgresStore store("postgresql://brelo:secret-word@" + url.substr(url.find('@') + 1));
        FAIL() << "opened a store on a closed port";
    }
    catch (const DatabaseError& e)
    {
        const std::string what = e.what();
        EXPECT_NE(what.find("cannot connect to PostgreSQL at postgresql://brelo:***@127.0.0.1:"),
                  std::string::npos)
            << what;
        EXPECT_EQ(what.find("secret-word"), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

// The server goes away under an open store and comes back: calls fail with DatabaseError meanwhile and
// work again afterwards without a new store.
TEST(PostgresStore, ReconnectsWhenTheServerComesBack)
{
    ASSERT_FALSE(server->url().empty()) << server->why();
    PostgresStore store(postgres().freshDatabase());
    store.ensureAccount("a@x.org");
    ASSERT_TRUE(store.healthy());

    ASSERT_TRUE(postgres().stop());
    EXPECT_FALSE(store.healthy());
    EXPECT_THROW(store.mayBroadcast("a@x.org"), DatabaseError);
    EXPECT_THROW(store.addChat("r", ChatLine{0, "n", "t", false, std::nullopt, 1}), DatabaseError);

    ASSERT_TRUE(postgres().start());
    // Reconnects are tried at most once a second.
    EXPECT_TRUE(testsupport::eventually([&] { return store.healthy(); }));
    EXPECT_NO_THROW(store.setMayBroadcast("a@x.org", true));
    EXPECT_TRUE(store.mayBroadcast("a@x.org"));
}
} // namespace
