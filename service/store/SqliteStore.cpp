#include "service/store/SqliteStore.h"

#include "service/core/PrivateFile.h"

#include <functional>
#include <sqlite3.h>
#include <stdexcept>

namespace breloportal
{
namespace
{
// One prepared statement; every outside value goes in through a bound parameter.
class Statement
{
public:
    // Meant for use as a local or a temporary. In a chain such as Statement(db, sql).bind(1,
    // x).step() the object lives to the end of the full expression, so the statement is finalised
    // before the next line runs.
    Statement(sqlite3* db, const char* sql)
    {
        // On an error SQLite sets stmt to null, so nothing is left to finalise although the
        // destructor does not run after a throwing constructor.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw DatabaseError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    // A copy would finalise the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameter numbers start at 1 and match ?1, ?2 in the SQL, while the column numbers of text()
    // and integer() start at 0. Returning the object lets binds be chained.
    Statement& bind(int i, const std::string& s)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be a temporary.
        // Passing the length keeps bytes after an embedded zero.
        sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t v)
    {
        sqlite3_bind_int64(stmt, i, v);
        return *this;
    }
    Statement& bindNull(int i)
    {
        sqlite3_bind_null(stmt, i);
        return *this;
    }
    // True while a row is available.
    bool step()
    {
        // A write without RETURNING is finished by a single call, which returns false. Constraint
        // failures and a lock still held after the busy timeout also show up here, as exceptions.
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            throw DatabaseError(std::string("step: ") + sqlite3_errmsg(sqlite3_db_handle(stmt)));
        return false;
    }
    std::string text(int col)
    {
        // NULL comes back as an empty string; use isNull() where the two differ. The text is
        // fetched before its byte count, so that the count refers to the UTF-8 form just produced.
        const auto* p = sqlite3_column_text(stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
                 : std::string();
    }
    // SQLite reads a NULL column as 0 here, which checkCode() relies on for a client without wrong
    // tries.
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt, col); }
    bool isNull(int col) { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }

private:
    sqlite3_stmt* stmt = nullptr;
};
} // namespace

// BEGIN IMMEDIATE: takes the write lock at once, so a read-then-write cannot meet another writer.
class SqliteStore::Transaction
{
public:
    // SQLite does not nest BEGIN, so a method holding a Transaction must not call another that
    // opens one. If BEGIN fails, the constructor throws and no rollback is attempted.
    explicit Transaction(SqliteStore& s) : store(s) { store.exec("BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        // Calls SQLite directly and ignores the result, because exec() may throw and a destructor
        // can run while another exception is already under way.
        if (!done)
            sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit()
    {
        // done is set after COMMIT has succeeded. If COMMIT throws, the flag stays false and the
        // destructor rolls the open transaction back.
        store.exec("COMMIT");
        done = true;
    }

private:
    SqliteStore& store;
    bool done = false;
};

SqliteStore::SqliteStore(const std::string& path, int busyMs)
{
    // SQLite gives its journal, WAL and shared-memory files the database file's mode, so one made
    // private here keeps them private too; those of an older, wider database are tightened.
    try
    {
        // An in-memory database has no file whose mode could be set.
        if (path != ":memory:")
        {
            makePrivateFile(path);
            for (const char* suffix : {"-wal", "-shm", "-journal"})
                tightenIfPresent(path + suffix);
        }
    }
    catch (const std::runtime_error& e)
    {
        // The file helpers' errors are turned into DatabaseError, so a caller has one type to
        // catch for a store that cannot be opened.
        throw DatabaseError(e.what());
    }
    // FULLMUTEX has SQLite serialise calls on this connection. It guards single calls; a change
    // count or row id read after a write could still belong to another thread's write.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
    {
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // it is null when SQLite could not allocate one. The text is copied first because closing
        // frees it.
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DatabaseError("cannot open " + path + ": " + why);
    }
    try
    {
        // Set before the first statement, so that switching the journal mode and migrating also
        // wait for another process's lock instead of failing at once.
        sqlite3_busy_timeout(db, busyMs);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA foreign_keys=ON");
        // Deleted rows (consumed codes, ended rooms' chat) are overwritten, not left in free pages.
        exec("PRAGMA secure_delete=ON");
        migrate();
    }
    catch (const DatabaseError& e)
    {
        // The destructor does not run when a constructor throws, so the handle is closed here. The
        // message is rethrown with the path added.
        sqlite3_close(db);
        throw DatabaseError("cannot open " + path + ": " + e.what());
    }
}

// Each migration runs once, in its own transaction, and is recorded in schema_migrations. Files from
// before the table existed already hold the first tables and maybe some columns: those steps check
// first, so such a file upgrades cleanly.
void SqliteStore::migrate()
{
    // One step of the schema's history. It holds a function and not a list of statements, because
    // some steps must look at the file before changing it. Recorded versions are skipped, so table
    // changes belong in a new entry.
    struct Migration
    {
        int version;
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Migration> migrations = {
        {1, "accounts, devices, rooms and chat",
         [this]
         {
             exec(
                 "CREATE TABLE IF NOT EXISTS accounts(email TEXT PRIMARY KEY, may_broadcast INTEGER NOT NULL "
                 "DEFAULT 0)");
             exec(
                 "CREATE TABLE IF NOT EXISTS devices(key_hash TEXT PRIMARY KEY, email TEXT NOT NULL "
                 "REFERENCES accounts(email), name TEXT NOT NULL, created_ms INTEGER NOT NULL, UNIQUE(email, "
                 "name))");
             exec("CREATE TABLE IF NOT EXISTS rooms(id TEXT PRIMARY KEY, email TEXT NOT NULL REFERENCES "
                  "accounts(email), name TEXT NOT NULL, created_ms INTEGER NOT NULL, ended_ms INTEGER NOT "
                  "NULL DEFAULT 0)");
             // AUTOINCREMENT keeps the id of a deleted line from being given out again, so ids
             // keep rising even after the newest lines were pruned. chat() depends on that, since
             // it orders by id.
             exec("CREATE TABLE IF NOT EXISTS chat(id INTEGER PRIMARY KEY AUTOINCREMENT, room TEXT NOT NULL, "
                  "name TEXT NOT NULL, text TEXT NOT NULL, staff INTEGER NOT NULL, slot INTEGER, at_ms "
                  "INTEGER NOT NULL)");
             // Serves chat(), which fixes the room and asks for a range of times.
             exec("CREATE INDEX IF NOT EXISTS chat_room ON chat(room, at_ms)");
         }},
        {2, "when each device key was last used",
         [this] { addColumn("devices", "used_ms", "INTEGER NOT NULL DEFAULT 0"); }},
        {3, "when each room's studio was last seen",
         [this] { addColumn("rooms", "seen_ms", "INTEGER NOT NULL DEFAULT 0"); }},
        {4, "pending sign-in codes and rate windows",
         [this]
         {
             // A plain CREATE is enough from here on: these tables came with this step, and a step
             // that failed was rolled back whole, so an unrecorded version means they are absent.
             exec(
                 "CREATE TABLE codes(email TEXT PRIMARY KEY, code TEXT NOT NULL, issued_ms INTEGER NOT NULL, "
                 "wrong INTEGER NOT NULL DEFAULT 0)");
             exec(
                 "CREATE TABLE code_tries(email TEXT NOT NULL, client TEXT NOT NULL, wrong INTEGER NOT NULL, "
                 "PRIMARY KEY(email, client))");
             exec(
                 "CREATE TABLE rate_events(bucket TEXT NOT NULL, key TEXT NOT NULL, at_ms INTEGER NOT NULL)");
             exec("CREATE INDEX rate_events_key ON rate_events(bucket, key, at_ms)");
         }},
        {5, "accounts an operator denied, the admin actions, each process's listeners",
         [this]
         {
             addColumn("accounts", "denied", "INTEGER NOT NULL DEFAULT 0");
             exec("CREATE TABLE admin_actions(seq INTEGER PRIMARY KEY AUTOINCREMENT, at_ms INTEGER NOT NULL, "
                  "unix_user TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL)");
             exec("CREATE TABLE room_listeners(room TEXT NOT NULL, process TEXT NOT NULL, flac INTEGER NOT "
                  "NULL, "
                  "opus INTEGER NOT NULL, at_ms INTEGER NOT NULL, PRIMARY KEY(room, process))");
         }},
        // Codes are kept sealed from now on; one pending as mailed could never match its seal, and
        // would stay readable: they go (their owners ask again), and the file is rewritten below so
        // that consumed codes of the past leave its free pages.
        {6, "pending codes kept sealed",
         [this]
         {
             exec("DELETE FROM code_tries");
             exec("DELETE FROM codes");
             // VACUUM cannot run inside a transaction, and this function runs in one. The flag
             // passes the work on to the code after the loop.
             rewriteAfterMigrations = true;
         }},
    };
    // Runs before the loop because the first lookup needs the table; with nothing recorded yet,
    // that lookup finds no row and the step is applied.
    exec("CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY, applied_ms INTEGER NOT "
         "NULL)");
    for (const auto& m : migrations)
    {
        try
        {
            // The write lock is taken before the lookup, so of two processes starting together the
            // second waits, then finds the version recorded and skips it.
            Transaction tx(*this);
            Statement seen(db, "SELECT 1 FROM schema_migrations WHERE version=?1");
            seen.bind(1, std::int64_t{m.version});
            // Leaves without committing. Locals are destroyed in reverse order, so the SELECT is
            // finalised first and then the empty transaction is rolled back.
            if (seen.step())
                continue;
            m.apply();
            // Recorded in the same transaction as the change, so the two stand or fall together.
            // The Julian day 2440587.5 is the start of 1970 and a day has 86400000 ms, so noon on
            // that first day gives 0.5 * 86400000 = 43200000.
            Statement(db, "INSERT INTO schema_migrations(version, applied_ms) VALUES(?1, "
                          "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))")
                .bind(1, std::int64_t{m.version})
                .step();
            tx.commit();
        }
        catch (const DatabaseError& e)
        {
            throw DatabaseError("schema migration " + std::to_string(m.version) + " (" + m.what +
                                "): " + e.what());
        }
    }
    // Reached with the flag set in the run that applied step 6, which includes the first start of
    // a new file. VACUUM comes first because in WAL mode its rewritten pages land in the WAL; the
    // checkpoint then moves them to the main file.
    if (rewriteAfterMigrations)
    {
        exec("VACUUM");
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
        rewriteAfterMigrations = false;
    }
}

bool SqliteStore::hasColumn(const char* table, const char* column)
{
    // Table and column names are this file's own constants; only the value is a parameter.
    Statement s(db, (std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name=?1").c_str());
    s.bind(1, std::string(column));
    return s.step();
}

void SqliteStore::addColumn(const char* table, const char* column, const char* definition)
{
    // SQLite's ADD COLUMN has no IF NOT EXISTS, and adding a column twice is an error, hence the
    // check. A NOT NULL definition needs a default other than NULL, which existing rows then take.
    if (!hasColumn(table, column))
        exec((std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + definition).c_str());
}

SqliteStore::~SqliteStore()
{
    // A connection with unfinalised statements would refuse to close. None remain, as Statement
    // objects live inside the methods that use them.
    sqlite3_close(db);
}

void SqliteStore::exec(const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    {
        const std::string why = err ? err : "unknown";
        sqlite3_free(err);
        throw DatabaseError(why);
    }
}

void SqliteStore::ensureAccount(const std::string& email)
{
    Statement(db, "INSERT OR IGNORE INTO accounts(email) VALUES(?1)").bind(1, email).step();
}

void SqliteStore::setMayBroadcast(const std::string& email, bool allowed)
{
    // UPDATE touches nothing when the row is missing, so a new address gets its account first. An
    // existing one is left as it is by ensureAccount().
    ensureAccount(email);
    Statement(db, "UPDATE accounts SET may_broadcast=?2 WHERE email=?1")
        .bind(1, email)
        .bind(2, std::int64_t{allowed ? 1 : 0})
        .step();
}

bool SqliteStore::mayBroadcast(const std::string& email)
{
    Statement s(db, "SELECT may_broadcast FROM accounts WHERE email=?1");
    s.bind(1, email);
    // An unknown address yields no row and counts as not allowed. The denied flag is a separate
    // question, answered by denied().
    return s.step() && s.integer(0) != 0;
}

void SqliteStore::putDevice(const std::string& email, const std::string& name, const std::string& keyHash,
                            std::int64_t nowMs)
{
    // devices.email refers to accounts, so the insert below would fail for an address without an
    // account.
    ensureAccount(email);
    // The pair of address and computer name is unique, so a new sign-in on the same computer
    // replaces the key and the old one stops matching. used_ms goes back to 0, or the old key's
    // last use would count towards the new key's age.
    Statement(
        db,
        "INSERT INTO devices(key_hash, email, name, created_ms) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(email, name) DO UPDATE SET key_hash=excluded.key_hash, created_ms=excluded.created_ms, "
        "used_ms=0")
        .bind(1, keyHash)
        .bind(2, email)
        .bind(3, name)
        .bind(4, nowMs)
        .step();
}

std::optional<std::string> SqliteStore::accountOfKey(const std::string& keyHash)
{
    // MAX with two arguments is SQLite's per-row maximum, not the aggregate. A key created at 1000
    // and used at 1200 passes a cutoff of 1100; without that use it would not. Expired and unknown
    // keys both give nullopt.
    Statement s(db, "SELECT email FROM devices WHERE key_hash=?1 AND MAX(created_ms, used_ms)>=?2");
    s.bind(1, keyHash).bind(2, keyCutoffMs);
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

void SqliteStore::keyUsed(const std::string& keyHash, std::int64_t nowMs)
{
    // A hash that is not stored changes no row and raises no error.
    Statement(db, "UPDATE devices SET used_ms=?2 WHERE key_hash=?1").bind(1, keyHash).bind(2, nowMs).step();
}

void SqliteStore::addRoom(const RoomRecord& room)
{
    // seen_ms is left at its default of 0 until roomSeen(), whatever the record holds. An unknown
    // account or a repeated id makes step() throw.
    Statement(db, "INSERT INTO rooms(id, email, name, created_ms, ended_ms) VALUES(?1, ?2, ?3, ?4, ?5)")
        .bind(1, room.id)
        .bind(2, room.email)
        .bind(3, room.name)
        .bind(4, room.createdMs)
        .bind(5, room.endedMs)
        .step();
}

std::optional<RoomRecord> SqliteStore::room(const std::string& id)
{
    Statement s(db, "SELECT id, email, name, created_ms, ended_ms, seen_ms FROM rooms WHERE id=?1");
    s.bind(1, id);
    if (!s.step())
        return std::nullopt;
    return RoomRecord{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)};
}

std::vector<RoomRecord> SqliteStore::openRooms()
{
    Statement s(db, "SELECT id, email, name, created_ms, ended_ms, seen_ms FROM rooms WHERE ended_ms=0");
    std::vector<RoomRecord> out;
    // The braces fix the order: columns are read left to right into the record, so they must match
    // both the SELECT list and the fields of RoomRecord.
    while (s.step())
        out.push_back(RoomRecord{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)});
    return out;
}

void SqliteStore::roomSeen(const std::string& id, std::int64_t nowMs)
{
    Statement(db, "UPDATE rooms SET seen_ms=?2 WHERE id=?1").bind(1, id).bind(2, nowMs).step();
}

std::size_t SqliteStore::purgeEndedRooms(std::int64_t endedBeforeMs)
{
    Transaction tx(*this);
    // Chat rows are found through the rooms, so they go before them. An open room has ended_ms 0,
    // which the first half of the condition keeps out.
    Statement(db, "DELETE FROM chat WHERE room IN (SELECT id FROM rooms WHERE ended_ms>0 AND ended_ms<?1)")
        .bind(1, endedBeforeMs)
        .step();
    Statement(db, "DELETE FROM rooms WHERE ended_ms>0 AND ended_ms<?1").bind(1, endedBeforeMs).step();
    // sqlite3_changes() reports the latest finished write, here the rooms. Read after the chat
    // deletion it would count chat lines instead.
    const auto n = static_cast<std::size_t>(sqlite3_changes(db));
    tx.commit();
    return n;
}

void SqliteStore::renameRoom(const std::string& id, const std::string& name)
{
    Statement(db, "UPDATE rooms SET name=?2 WHERE id=?1").bind(1, id).bind(2, name).step();
}

void SqliteStore::endRoom(const std::string& id, std::int64_t nowMs)
{
    // Keeps the first end time: a second call finds ended_ms already set and changes nothing.
    Statement(db, "UPDATE rooms SET ended_ms=?2 WHERE id=?1 AND ended_ms=0")
        .bind(1, id)
        .bind(2, nowMs)
        .step();
}

std::int64_t SqliteStore::addChat(const std::string& room, const ChatLine& line)
{
    Statement s(db, "INSERT INTO chat(room, name, text, staff, slot, at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, room)
        .bind(2, line.name)
        .bind(3, line.text)
        .bind(4, std::int64_t{line.staff ? 1 : 0})
        .bind(6, line.atMs);
    // An absent slot is stored as NULL, so that it stays distinct from slot 0 when chat() reads it
    // back. Binding it after parameter 6 makes no difference, since parameters go by number.
    if (line.slot)
        s.bind(5, std::int64_t{*line.slot});
    else
        s.bindNull(5);
    s.step();
    // The id column is the table's rowid, so this is the new line's id. It must be read before the
    // connection inserts anything else.
    return sqlite3_last_insert_rowid(db);
}

std::vector<ChatLine> SqliteStore::chat(const std::string& room, std::int64_t sinceMs, std::size_t limit)
{
    // Picks the newest lines first and then turns them round. Out of ids 1 to 5 with a limit of 2,
    // the inner query takes 5 and 4, and the result runs 4, 5.
    Statement s(db, "SELECT id, name, text, staff, slot, at_ms FROM (SELECT * FROM chat WHERE room=?1 AND "
                    "at_ms>=?2 ORDER BY id DESC LIMIT ?3) ORDER BY id ASC");
    s.bind(1, room).bind(2, sinceMs).bind(3, static_cast<std::int64_t>(limit));
    std::vector<ChatLine> out;
    while (s.step())
    {
        ChatLine line{s.integer(0), s.text(1), s.text(2), s.integer(3) != 0, std::nullopt, s.integer(5)};
        if (!s.isNull(4))
            line.slot = static_cast<int>(s.integer(4));
        out.push_back(std::move(line));
    }
    return out;
}

void SqliteStore::pruneChat(std::int64_t beforeMs)
{
    Statement(db, "DELETE FROM chat WHERE at_ms<?1").bind(1, beforeMs).step();
}

void SqliteStore::issueCode(const std::string& email, const std::string& code, std::int64_t nowMs)
{
    Transaction tx(*this);
    // Both the tries per client and the total start again with a new code. They share a
    // transaction, so a failure leaves the earlier code and its counts untouched.
    Statement(db, "DELETE FROM code_tries WHERE email=?1").bind(1, email).step();
    Statement(db,
              "INSERT INTO codes(email, code, issued_ms, wrong) VALUES(?1, ?2, ?3, 0) ON CONFLICT(email) DO "
              "UPDATE SET code=excluded.code, issued_ms=excluded.issued_ms, wrong=0")
        .bind(1, email)
        .bind(2, code)
        .bind(3, nowMs)
        .step();
    tx.commit();
}

CodeCheck SqliteStore::checkCode(const std::string& email, const std::string& code, const std::string& client,
                                 std::int64_t nowMs)
{
    Transaction tx(*this);
    std::optional<PendingCode> pending;
    {
        // The inner block finalises this SELECT early. Left open on a row, it would keep a read
        // going past the commit, and the checkpoint at the end could not empty the WAL.
        Statement s(db, "SELECT code, issued_ms, wrong, (SELECT wrong FROM code_tries WHERE email=?1 AND "
                        "client=?2) FROM codes WHERE email=?1");
        s.bind(1, email).bind(2, client);
        if (s.step())
            pending = PendingCode{s.text(0), s.integer(1), static_cast<int>(s.integer(2)),
                                  static_cast<int>(s.integer(3))};
    }
    // Judging and recording happen under the write lock taken by tx, so two checks of one address
    // cannot both start from the same count. drop is acted on before countWrong.
    const auto verdict = judgeCode(pending, code, nowMs);
    if (verdict.drop)
    {
        Statement(db, "DELETE FROM codes WHERE email=?1").bind(1, email).step();
        Statement(db, "DELETE FROM code_tries WHERE email=?1").bind(1, email).step();
    }
    else if (verdict.countWrong)
    {
        // A wrong try counts twice, once for the address and once for this client. If the client
        // already has a row, the plain name wrong in the upsert means that row's current value.
        Statement(db, "UPDATE codes SET wrong=wrong+1 WHERE email=?1").bind(1, email).step();
        Statement(db,
                  "INSERT INTO code_tries(email, client, wrong) VALUES(?1, ?2, 1) ON CONFLICT(email, client) "
                  "DO UPDATE SET wrong=wrong+1")
            .bind(1, email)
            .bind(2, client)
            .step();
    }
    // Must come before the checkpoint, which SQLite refuses while this connection has a write
    // transaction open.
    tx.commit();
    // A used or expired code is gone from the file (secure_delete) and from the WAL as well.
    if (verdict.drop)
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return verdict.check;
}

void SqliteStore::pruneCodes(std::int64_t nowMs)
{
    Transaction tx(*this);
    const std::int64_t before = nowMs - codeLifetimeMs;
    // The expired codes lead to their tries, so the tries are deleted while the codes still exist.
    // With <= a code exactly codeLifetimeMs old goes too.
    Statement(db, "DELETE FROM code_tries WHERE email IN (SELECT email FROM codes WHERE issued_ms<=?1)")
        .bind(1, before)
        .step();
    Statement(db, "DELETE FROM codes WHERE issued_ms<=?1").bind(1, before).step();
    tx.commit();
}

std::int64_t SqliteStore::rateWaitMs(const RateWindow& window, const std::string& key, std::int64_t nowMs)
{
    // A limit of 0 admits nothing and answers with the whole window; the early return also keeps
    // the offset limit - 1 from going negative.
    if (window.limit == 0)
        return window.windowMs;
    // The limit-th newest event still in the window, if there are that many.
    Statement s(db,
                "SELECT at_ms FROM rate_events WHERE bucket=?1 AND key=?2 AND at_ms>?3 ORDER BY at_ms DESC "
                "LIMIT 1 OFFSET ?4");
    s.bind(1, window.name)
        .bind(2, key)
        .bind(3, nowMs - window.windowMs)
        .bind(4, static_cast<std::int64_t>(window.limit - 1));
    // With a limit of 3 and events at 100, 200, 300 and 400, offset 2 selects 200. Fewer than 3
    // events give no row, so windowWaitMs receives nullopt. Nothing is recorded here; that is left
    // to rateRecord().
    return windowWaitMs(s.step() ? std::optional<std::int64_t>(s.integer(0)) : std::nullopt, window.windowMs,
                        nowMs);
}

void SqliteStore::rateRecord(const RateWindow& window, const std::string& key, std::int64_t nowMs)
{
    Statement(db, "INSERT INTO rate_events(bucket, key, at_ms) VALUES(?1, ?2, ?3)")
        .bind(1, window.name)
        .bind(2, key)
        .bind(3, nowMs)
        .step();
}

void SqliteStore::ratePrune(const RateWindow& window, std::int64_t nowMs)
{
    // The exact counterpart of the at_ms>?3 test in rateWaitMs(): with a window of 1000 at time
    // 5000, the event at 4000 is deleted and the one at 4001 still counts.
    Statement(db, "DELETE FROM rate_events WHERE bucket=?1 AND at_ms<=?2")
        .bind(1, window.name)
        .bind(2, nowMs - window.windowMs)
        .step();
}

std::vector<AccountSummary> SqliteStore::accounts()
{
    // Separate subqueries keep the counts apart, where a join of 2 devices with 3 rooms would make
    // 6 rows. COALESCE gives 0 as the last use for an account without devices.
    Statement s(
        db, "SELECT a.email, a.may_broadcast, a.denied, (SELECT count(*) FROM devices d WHERE "
            "d.email=a.email), (SELECT COALESCE(MAX(d.used_ms), 0) FROM devices d WHERE d.email=a.email), "
            "(SELECT count(*) FROM rooms r WHERE r.email=a.email AND r.ended_ms=0) FROM accounts a "
            "ORDER BY a.email");
    std::vector<AccountSummary> out;
    while (s.step())
        out.push_back(AccountSummary{s.text(0), s.integer(1) != 0, s.integer(2) != 0, s.integer(3),
                                     s.integer(4), s.integer(5)});
    return out;
}

bool SqliteStore::hasAccount(const std::string& email)
{
    Statement s(db, "SELECT 1 FROM accounts WHERE email=?1");
    s.bind(1, email);
    return s.step();
}

void SqliteStore::setDenied(const std::string& email, bool denied)
{
    // An address without an account gets one here, so a refusal can be set before its first
    // sign-in.
    ensureAccount(email);
    Statement(db, "UPDATE accounts SET denied=?2 WHERE email=?1")
        .bind(1, email)
        .bind(2, std::int64_t{denied ? 1 : 0})
        .step();
}

bool SqliteStore::denied(const std::string& email)
{
    Statement s(db, "SELECT denied FROM accounts WHERE email=?1");
    s.bind(1, email);
    return s.step() && s.integer(0) != 0;
}

std::vector<DeviceRecord> SqliteStore::devices(const std::string& email)
{
    Statement s(db, "SELECT name, created_ms, used_ms FROM devices WHERE email=?1 ORDER BY name");
    s.bind(1, email);
    std::vector<DeviceRecord> out;
    while (s.step())
        out.push_back(DeviceRecord{s.text(0), s.integer(1), s.integer(2)});
    return out;
}

std::size_t SqliteStore::removeDevices(const std::string& email, const std::optional<std::string>& computer)
{
    // A missing name means the whole account, so nullopt must not be passed for a name that merely
    // was not found.
    if (computer)
        Statement(db, "DELETE FROM devices WHERE email=?1 AND name=?2")
            .bind(1, email)
            .bind(2, *computer)
            .step();
    else
        Statement(db, "DELETE FROM devices WHERE email=?1").bind(1, email).step();
    // Both branches end in one DELETE, whose count this is; 0 when nothing matched.
    return static_cast<std::size_t>(sqlite3_changes(db));
}

std::vector<RoomRecord> SqliteStore::recentRooms(std::int64_t endedSinceMs)
{
    Statement s(db, "SELECT id, email, name, created_ms, ended_ms, seen_ms FROM rooms WHERE ended_ms=0 OR "
                    "ended_ms>=?1 ORDER BY created_ms DESC, id");
    s.bind(1, endedSinceMs);
    std::vector<RoomRecord> out;
    while (s.step())
        out.push_back(RoomRecord{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)});
    return out;
}

std::int64_t SqliteStore::addAdminAction(const AdminAction& action)
{
    Statement(db, "INSERT INTO admin_actions(at_ms, unix_user, action, target) VALUES(?1, ?2, ?3, ?4)")
        .bind(1, action.atMs)
        .bind(2, action.user)
        .bind(3, action.action)
        .bind(4, action.target)
        .step();
    // seq is the table's rowid, so this is the number adminActions() will later report for the
    // action.
    return sqlite3_last_insert_rowid(db);
}

std::vector<AdminAction> SqliteStore::adminActions(std::int64_t afterSeq)
{
    Statement s(db,
                "SELECT seq, at_ms, unix_user, action, target FROM admin_actions WHERE seq>?1 ORDER BY seq");
    // The bound is exclusive: passing the last seq handled, or the result of lastAdminAction(),
    // returns just the later actions, oldest first.
    s.bind(1, afterSeq);
    std::vector<AdminAction> out;
    while (s.step())
        out.push_back(AdminAction{s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4)});
    return out;
}

std::int64_t SqliteStore::lastAdminAction()
{
    Statement s(db, "SELECT COALESCE(MAX(seq), 0) FROM admin_actions");
    return s.step() ? s.integer(0) : 0;
}

void SqliteStore::putRoomListeners(const std::string& process,
                                   const std::map<std::string, ListenerCounts>& counts, std::int64_t nowMs)
{
    Transaction tx(*this);
    // The process's earlier report is removed whole, so rooms without listeners do not linger and
    // an empty map clears it. Deleting first also keeps the inserts from clashing on the key of
    // room and process.
    Statement(db, "DELETE FROM room_listeners WHERE process=?1").bind(1, process).step();
    for (const auto& [room, c] : counts)
        Statement(db,
                  "INSERT INTO room_listeners(room, process, flac, opus, at_ms) VALUES(?1, ?2, ?3, ?4, ?5)")
            .bind(1, room)
            .bind(2, process)
            .bind(3, std::int64_t{c.flac})
            .bind(4, std::int64_t{c.opus})
            .bind(5, nowMs)
            .step();
    tx.commit();
}

std::map<std::string, ListenerCounts> SqliteStore::roomListeners(std::int64_t reportedSinceMs)
{
    // Sums over processes and skips reports older than reportedSinceMs, so the counts of a process
    // that has stopped fade out by age.
    Statement s(db, "SELECT room, SUM(flac), SUM(opus) FROM room_listeners WHERE at_ms>=?1 GROUP BY room");
    s.bind(1, reportedSinceMs);
    std::map<std::string, ListenerCounts> out;
    while (s.step())
    {
        const auto flac = static_cast<int>(s.integer(1)), opus = static_cast<int>(s.integer(2));
        // The total comes first: 2 flac and 5 opus from one process plus 1 flac from another
        // become 8, 3 and 5.
        out[s.text(0)] = ListenerCounts{flac + opus, flac, opus};
    }
    return out;
}

int SqliteStore::schemaVersion()
{
    Statement s(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    // Reads what the file has recorded, not the list in migrate(), so a file that a newer program
    // upgraded reports that higher version.
    return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

bool SqliteStore::healthy()
{
    try
    {
        // Preparing fails if the table is missing and stepping fails if the file cannot be read.
        // count(*) gives a row even for an empty table, so a store without accounts is healthy.
        Statement s(db, "SELECT count(*) FROM accounts");
        return s.step();
    }
    catch (const DatabaseError&)
    {
        return false;
    }
}

void SqliteStore::backupTo(const std::string& path)
{
    try
    {
        // The target is made private before any page is copied into it, since the copy holds the
        // same records as the store.
        makePrivateFile(path);
    }
    catch (const std::runtime_error& e)
    {
        throw DatabaseError(std::string("backup: ") + e.what());
    }
    sqlite3* out = nullptr;
    if (sqlite3_open_v2(path.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    {
        const std::string why = out ? sqlite3_errmsg(out) : "out of memory";
        sqlite3_close(out);
        throw DatabaseError("cannot open " + path + ": " + why);
    }
    // Returns null when the copy cannot start, and leaves the reason on the target's connection;
    // the steps are then skipped and the check at the end reports it.
    sqlite3_backup* job = sqlite3_backup_init(out, "main", db, "main");
    int rc = SQLITE_OK;
    if (job)
    {
        // All pages in one step: the copy is one consistent snapshot even while the service writes.
        for (int tries = 0; tries < 200; ++tries) // a lock held past 10 s fails the backup
        {
            rc = sqlite3_backup_step(job, -1);
            // SQLITE_DONE and hard errors leave the loop. A busy or locked database is tried again
            // after 50 ms, up to 200 times.
            if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_OK)
                break;
            sqlite3_sleep(50);
        }
        // Releases the job and records on the target's connection an error met while copying,
        // which is why the message and code are read after it.
        sqlite3_backup_finish(job);
    }
    // Copied before the close, which frees SQLite's own text.
    const std::string why = sqlite3_errmsg(out);
    const int final = sqlite3_errcode(out);
    sqlite3_close(out);
    // Three ways to fail: the copy never started, it did not reach its end, or the target reports
    // an error. After 200 busy tries rc is still not SQLITE_DONE, so giving up counts as a failure
    // too.
    if (!job || rc != SQLITE_DONE || final != SQLITE_OK)
        throw DatabaseError("backup to " + path + ": " + why);
}
} // namespace breloportal
