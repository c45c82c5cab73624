// What a local user other than the service's could read: the database, its WAL and SHM, backups and
// the code key are 0600 whatever the umask; pending codes are kept sealed, and a used one leaves no
// trace in the files; an older database loses its codes kept as mailed.
#include "service/core/CodeBook.h"
#include "service/core/PrivateFile.h"
#include "service/store/SqliteStore.h"
#include "tests/support/PortalProcess.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>

using namespace breloportal;
namespace fs = std::filesystem;

namespace
{
std::string freshFolder()
{
    char pattern[] = "/tmp/brelo-private-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

unsigned modeOf(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

std::string bytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One column of one row through SQLite itself, as another reader of the file would.
std::string firstText(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// The umask of this test process for the scope.
struct Umask
{
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(PrivateFiles, DatabaseJournalsBackupAndKeyAreOwnerOnlyWhateverTheUmask)
{
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}})
    {
        SCOPED_TRACE(mask);
        const auto dir = freshFolder();
        const auto db = dir + "/portal.db";
        {
            Umask scoped(mask);
            SqliteStore store(db);
            store.issueCode("a@x.org", "seal", 1000); // the WAL and SHM exist while it is open
            store.backupTo(dir + "/copy.db");
            loadOrCreateKey(dir + "/portal.db.code-key");
            for (const auto& name :
                 {db, db + "-wal", db + "-shm", dir + "/copy.db", dir + "/portal.db.code-key"})
            {
                ASSERT_TRUE(fs::exists(name)) << name;
                EXPECT_EQ(modeOf(name), 0600u) << name;
            }
        }
        fs::remove_all(dir);
    }
}

TEST(PrivateFiles, AWiderDatabaseFromBeforeIsTightenedWithItsJournals)
{
    const auto dir = freshFolder();
    const auto db = dir + "/portal.db";
    {
        SqliteStore store(db);
        store.issueCode("a@x.org", "seal", 1000);
    }
    for (const auto& name : {db, db + "-wal", db + "-shm"})
        if (fs::exists(name))
            ::chmod(name.c_str(), 0644);
    std::ofstream(db + "-wal", std::ios::app).flush(); // an older run's WAL, left behind
    ::chmod((db + "-wal").c_str(), 0644);
    SqliteStore store(db);
    for (const auto& name : {db, db + "-wal"})
        EXPECT_EQ(modeOf(name), 0600u) << name;
    fs::remove_all(dir);
}

TEST(PrivateFiles, TheCodeKeyIsMadeOnceAndATooShortOneIsRefused)
{
    const auto dir = freshFolder();
    const auto key = loadOrCreateKey(dir + "/k");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(loadOrCreateKey(dir + "/k"), key);
    std::ofstream(dir + "/short") << "abc\n";
    EXPECT_THROW(loadOrCreateKey(dir + "/short"), std::runtime_error);
    EXPECT_THROW(loadOrCreateKey(dir + "/no-such-folder/k"), std::runtime_error);
    // Sealed under another key, the same code does not match.
    EXPECT_NE(sealCode(key, "a@x.org", "12345678"), sealCode(key + "x", "a@x.org", "12345678"));
    EXPECT_NE(sealCode(key, "a@x.org", "12345678"), sealCode(key, "b@x.org", "12345678"));
    fs::remove_all(dir);
}

// The review read a pending code straight from the file; consumed ones lingered in its free pages.
TEST(PrivateFiles, APendingCodeIsStoredSealedAndAUsedOneLeavesNoTrace)
{
    portaltest::PortalProcess portal;
    const std::string email = "studio@example.org";
    ASSERT_EQ(
        portaltest::http(portal.port(), "POST", "/api/brelo/login/request", R"({"email":")" + email + "\"}")
            .status,
        200);
    const auto code = portal.outboxCode(email);
    ASSERT_EQ(code.size(), 8u);
    const auto db = portal.dbPath();
    const auto stored = firstText(db, "SELECT code FROM codes");
    const auto key = loadOrCreateKey(db + ".code-key");
    EXPECT_EQ(stored, sealCode(key, email, code));
    EXPECT_EQ(modeOf(db + ".code-key"), 0600u);
    const auto files = [&] { return bytesOf(db) + bytesOf(db + "-wal"); };
    EXPECT_EQ(files().find(code), std::string::npos) << "the code as mailed is in the files";
    ASSERT_NE(files().find(stored), std::string::npos);

    const auto res =
        portaltest::http(portal.port(), "POST", "/api/brelo/login/verify",
                         R"({"email":")" + email + R"(","code":")" + code + R"(","name":"Mac"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(firstText(db, "SELECT count(*) FROM codes"), "0");
    EXPECT_EQ(files().find(stored), std::string::npos) << "the used code's seal lingers";
}

// A database from before sealing: its pending codes, kept as mailed, go at the upgrade, and the file
// no longer holds them (nor consumed ones in free pages).
TEST(PrivateFiles, AnUpgradeDropsCodesKeptAsMailed)
{
    const auto dir = freshFolder();
    const auto db = dir + "/portal.db";
    {
        SqliteStore store(db);
    }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "PRAGMA secure_delete=OFF; DELETE FROM schema_migrations WHERE version=6;"
                               "INSERT INTO codes(email, code, issued_ms) VALUES('old@x.org','73915604',1);"
                               "INSERT INTO codes(email, code, issued_ms) VALUES('used@x.org','28461937',1);"
                               "DELETE FROM codes WHERE email='used@x.org';",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    SqliteStore store(db);
    EXPECT_EQ(store.schemaVersion(), 6);
    EXPECT_EQ(store.checkCode("old@x.org", "73915604", "c", 2), CodeCheck::NoCode);
    const auto files = bytesOf(db) + bytesOf(db + "-wal");
    EXPECT_EQ(files.find("73915604"), std::string::npos);
    EXPECT_EQ(files.find("28461937"), std::string::npos);
    fs::remove_all(dir);
}
} // namespace
