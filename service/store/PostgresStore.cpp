/*
 * Keeps the portal's accounts, device keys, rooms, chat, sign-in codes, rate events, admin actions
 * and listener counts in PostgreSQL through one PgSession. Construction connects and then migrates
 * the schema, so the other methods can count on the tables being there. Values travel as statement
 * parameters and rows are read by column position, so a SELECT list and the code that unpacks it
 * must change together. Steps that must take effect together run in a Transaction, which rolls
 * back when an exception or an early exit skips commit(). Database failures surface as
 * DatabaseError, except that healthy() turns them into false.
 */
#include "service/store/PostgresStore.h"

#include <algorithm>

namespace breloportal
{
namespace
{
// Any constant shared by every process of the portal: the advisory lock that serialises migrations.
constexpr const char* lockMigrations = "SELECT pg_advisory_xact_lock(7366274601)";

// Reads columns by position, so a SELECT handed to this must list id, email, name, created_ms,
// ended_ms, seen_ms in that order. openRooms(), room() and recentRooms() share it.
RoomRecord roomAt(const PgResult& r, int row)
{
    return RoomRecord{r.text(row, 0),    r.text(row, 1),    r.text(row, 2),
                      r.integer(row, 3), r.integer(row, 4), r.integer(row, 5)};
}

PgSession::Timeouts timeoutsFor(int busyMs)
{
    // connectSeconds keeps its default; the two server-side limits follow busyMs. With busyMs 1000
    // a lock wait ends after 1000 ms and a statement after 3000 ms; with 0 they become 1 and 2001.
    PgSession::Timeouts t;
    // PostgreSQL reads a lock_timeout of 0 as no limit at all, so zero and negative values are
    // raised to 1 ms.
    t.lockMs = std::max(busyMs, 1);
    // The extra 2000 ms lets the lock timeout fire before the statement timeout, and leaves a
    // statement that got its lock late some time to do its work.
    t.statementMs = std::max(busyMs, 1) + 2000;
    return t;
}
} // namespace

PostgresStore::PostgresStore(const std::string& url, int busyMs, const std::string& password)
    : db(url, timeoutsFor(busyMs), password)
{
    // Runs once db is connected. If it throws, construction fails and db is closed by its own
    // destructor, so nobody gets a store with a half-known schema.
    migrate();
}

// The same schema history as the SQLite store, so both report the same version.
void PostgresStore::migrate()
{
    // One step of the schema's history. A database that has recorded a version skips that step for
    // good, so a change to the tables needs a new entry at the end; editing an old one reaches new
    // databases alone.
    struct Migration
    {
        int version;
        const char* what;
        std::vector<const char*> statements;
    };
    const std::vector<Migration> migrations = {
        {1,
         "accounts, devices, rooms and chat",
         {"CREATE TABLE accounts(email TEXT PRIMARY KEY, may_broadcast INTEGER NOT NULL DEFAULT 0)",
          "CREATE TABLE devices(key_hash TEXT PRIMARY KEY, email TEXT NOT NULL REFERENCES accounts(email), "
          "name "
          "TEXT NOT NULL, created_ms BIGINT NOT NULL, UNIQUE(email, name))",
          "CREATE TABLE rooms(id TEXT PRIMARY KEY, email TEXT NOT NULL REFERENCES accounts(email), name TEXT "
          "NOT "
          "NULL, created_ms BIGINT NOT NULL, ended_ms BIGINT NOT NULL DEFAULT 0)",
          "CREATE TABLE chat(id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, room TEXT NOT NULL, name "
          "TEXT "
          "NOT NULL, text TEXT NOT NULL, staff INTEGER NOT NULL, slot INTEGER, at_ms BIGINT NOT NULL)",
          "CREATE INDEX chat_room ON chat(room, at_ms)"}},
        {2,
         "when each device key was last used",
         {"ALTER TABLE devices ADD COLUMN IF NOT EXISTS used_ms BIGINT NOT NULL DEFAULT 0"}},
        {3,
         "when each room's studio was last seen",
         {"ALTER TABLE rooms ADD COLUMN IF NOT EXISTS seen_ms BIGINT NOT NULL DEFAULT 0"}},
        {4,
         "pending sign-in codes and rate windows",
         {"CREATE TABLE codes(email TEXT PRIMARY KEY, code TEXT NOT NULL, issued_ms BIGINT NOT NULL, wrong "
          "INTEGER NOT NULL DEFAULT 0)",
          "CREATE TABLE code_tries(email TEXT NOT NULL, client TEXT NOT NULL, wrong INTEGER NOT NULL, "
          "PRIMARY KEY(email, client))",
          "CREATE TABLE rate_events(bucket TEXT NOT NULL, key TEXT NOT NULL, at_ms BIGINT NOT NULL)",
          "CREATE INDEX rate_events_key ON rate_events(bucket, key, at_ms)"}},
        {5,
         "accounts an operator denied, the admin actions, each process's listeners",
         {"ALTER TABLE accounts ADD COLUMN IF NOT EXISTS denied INTEGER NOT NULL DEFAULT 0",
          "CREATE TABLE admin_actions(seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, at_ms BIGINT NOT "
          "NULL, unix_user TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL)",
          "CREATE TABLE room_listeners(room TEXT NOT NULL, process TEXT NOT NULL, flac INTEGER NOT NULL, "
          "opus "
          "INTEGER NOT NULL, at_ms BIGINT NOT NULL, PRIMARY KEY(room, process))"}},
    };
    for (const auto& m : migrations)
    {
        try
        {
            // Each migration in its own transaction, behind the lock another starting process waits on;
            // waiting for it may take longer than a request may.
            PgSession::Transaction tx(db);
            // SET LOCAL lasts until this transaction ends, after which the session's short limits
            // apply again. Both limits must be raised before the advisory lock is requested, or a
            // process waiting for another's migration would give up after the normal lock timeout.
            db.exec("SET LOCAL lock_timeout = '60s'");
            db.exec("SET LOCAL statement_timeout = '120s'");
            // The lock belongs to the transaction, so commit and rollback both release it. Taken
            // before the table below is created and the version is looked up, it makes a second
            // process wait and then find the first one's row.
            db.exec(lockMigrations);
            db.exec(
                "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY, applied_ms BIGINT "
                "NOT NULL)");
            // A version already recorded leaves by continue, which destroys tx uncommitted. That
            // rollback loses nothing, because the table must have existed already for the row to
            // be found.
            if (db.exec("SELECT 1 FROM schema_migrations WHERE version=$1",
                        {pgParam(std::int64_t{m.version})})
                    .rows() > 0)
                continue;
            for (const auto* sql : m.statements)
                db.exec(sql);
            // The version row is written in the same transaction as the tables. PostgreSQL rolls
            // back schema changes too, so a step that fails halfway leaves neither tables nor a
            // record, and the next start tries it again. The time is the server's clock, seconds
            // turned to milliseconds: 1.5 becomes 1500.
            db.exec("INSERT INTO schema_migrations(version, applied_ms) VALUES($1, "
                    "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT)",
                    {pgParam(std::int64_t{m.version})});
            tx.commit();
        }
        catch (const DatabaseError& e)
        {
            // By now tx has been destroyed and its work rolled back. The message gains the version
            // and its description, so a failed start shows which step stopped it.
            throw DatabaseError("schema migration " + std::to_string(m.version) + " (" + m.what +
                                "): " + e.what());
        }
    }
}

void PostgresStore::ensureAccount(const std::string& email)
{
    // An existing account keeps its flags, since a conflict inserts nothing.
    db.exec("INSERT INTO accounts(email) VALUES($1) ON CONFLICT DO NOTHING", {pgParam(email)});
}

void PostgresStore::setMayBroadcast(const std::string& email, bool allowed)
{
    // One statement creates the account or changes it, so two processes setting the same new
    // address cannot collide between a check and an insert. The denied flag is left as it was, or
    // at its default of 0 for a new row.
    db.exec("INSERT INTO accounts(email, may_broadcast) VALUES($1, $2) ON CONFLICT(email) DO UPDATE SET "
            "may_broadcast=excluded.may_broadcast",
            {pgParam(email), pgParam(std::int64_t{allowed ? 1 : 0})});
}

bool PostgresStore::mayBroadcast(const std::string& email)
{
    const auto r = db.exec("SELECT may_broadcast FROM accounts WHERE email=$1", {pgParam(email)});
    // An unknown address counts as not allowed. The denied column plays no part here; a caller
    // that cares about it has to ask denied() as well.
    return r.rows() > 0 && r.integer(0, 0) != 0;
}

void PostgresStore::putDevice(const std::string& email, const std::string& name, const std::string& keyHash,
                              std::int64_t nowMs)
{
    // The device row refers to its account, so the account must exist first. The transaction keeps
    // a failed device insert from leaving a new account behind.
    PgSession::Transaction tx(db);
    ensureAccount(email);
    // A computer name is unique within an account, so signing in again from the same one replaces
    // its key hash, and the old key stops matching. used_ms returns to 0 so that the new key's age
    // counts from its own creation and not from the old key's last use.
    db.exec(
        "INSERT INTO devices(key_hash, email, name, created_ms) VALUES($1, $2, $3, $4) ON CONFLICT(email, "
        "name) DO UPDATE SET key_hash=excluded.key_hash, created_ms=excluded.created_ms, used_ms=0",
        {pgParam(keyHash), pgParam(email), pgParam(name), pgParam(nowMs)});
    tx.commit();
}

std::optional<std::string> PostgresStore::accountOfKey(const std::string& keyHash)
{
    // A key lives on from the later of its creation and its last use. Created at 1000 and never
    // used, it passes a cutoff of 900 but not 1100; after keyUsed() at 1200 it passes 1100 too. An
    // expired key and an unknown one both give nullopt.
    const auto r =
        db.exec("SELECT email FROM devices WHERE key_hash=$1 AND GREATEST(created_ms, used_ms)>=$2",
                {pgParam(keyHash), pgParam(keyCutoffMs)});
    if (r.rows() == 0)
        return std::nullopt;
    return r.text(0, 0);
}

void PostgresStore::keyUsed(const std::string& keyHash, std::int64_t nowMs)
{
    db.exec("UPDATE devices SET used_ms=$2 WHERE key_hash=$1", {pgParam(keyHash), pgParam(nowMs)});
}

void PostgresStore::addRoom(const RoomRecord& room)
{
    // seen_ms is not written and starts at 0, whatever the record holds. The account must exist
    // already, because rooms.email refers to it, and a repeated id is refused by the primary key.
    db.exec("INSERT INTO rooms(id, email, name, created_ms, ended_ms) VALUES($1, $2, $3, $4, $5)",
            {pgParam(room.id), pgParam(room.email), pgParam(room.name), pgParam(room.createdMs),
             pgParam(room.endedMs)});
}

std::optional<RoomRecord> PostgresStore::room(const std::string& id)
{
    const auto r = db.exec("SELECT id, email, name, created_ms, ended_ms, seen_ms FROM rooms WHERE id=$1",
                           {pgParam(id)});
    if (r.rows() == 0)
        return std::nullopt;
    return roomAt(r, 0);
}

void PostgresStore::renameRoom(const std::string& id, const std::string& name)
{
    db.exec("UPDATE rooms SET name=$2 WHERE id=$1", {pgParam(id), pgParam(name)});
}

void PostgresStore::endRoom(const std::string& id, std::int64_t nowMs)
{
    // The ended_ms=0 condition keeps the first end time: ending a room again changes nothing, and
    // so cannot put off its purge.
    db.exec("UPDATE rooms SET ended_ms=$2 WHERE id=$1 AND ended_ms=0", {pgParam(id), pgParam(nowMs)});
}

std::vector<RoomRecord> PostgresStore::openRooms()
{
    const auto r =
        db.exec("SELECT id, email, name, created_ms, ended_ms, seen_ms FROM rooms WHERE ended_ms=0");
    std::vector<RoomRecord> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(roomAt(r, i));
    return out;
}

void PostgresStore::roomSeen(const std::string& id, std::int64_t nowMs)
{
    db.exec("UPDATE rooms SET seen_ms=$2 WHERE id=$1", {pgParam(id), pgParam(nowMs)});
}

std::size_t PostgresStore::purgeEndedRooms(std::int64_t endedBeforeMs)
{
    PgSession::Transaction tx(db);
    // Chat goes first because its rows are found through the rooms about to be deleted; no foreign
    // key would remove them afterwards. The ended_ms>0 test spares open rooms, whose 0 lies below
    // a normal cutoff.
    db.exec("DELETE FROM chat WHERE room IN (SELECT id FROM rooms WHERE ended_ms>0 AND ended_ms<$1)",
            {pgParam(endedBeforeMs)});
    const auto n = db.exec("DELETE FROM rooms WHERE ended_ms>0 AND ended_ms<$1", {pgParam(endedBeforeMs)});
    tx.commit();
    // Counts the rooms removed, not their chat lines.
    return static_cast<std::size_t>(n.affected());
}

std::int64_t PostgresStore::addChat(const std::string& room, const ChatLine& line)
{
    // RETURNING hands back the identity value of this very row, so no second query is needed. A
    // line without a slot stores NULL, which chat() turns back into an empty optional; slot 0
    // stays distinct from no slot.
    const auto r = db.exec(
        "INSERT INTO chat(room, name, text, staff, slot, at_ms) VALUES($1, $2, $3, $4, $5, $6) "
        "RETURNING id",
        {pgParam(room), pgParam(line.name), pgParam(line.text), pgParam(std::int64_t{line.staff ? 1 : 0}),
         line.slot ? pgParam(std::int64_t{*line.slot}) : std::nullopt, pgParam(line.atMs)});
    return r.integer(0, 0);
}

std::vector<ChatLine> PostgresStore::chat(const std::string& room, std::int64_t sinceMs, std::size_t limit)
{
    // The inner query picks the newest lines and the outer one puts them back in reading order.
    // With ids 1 to 5 and a limit of 2, the inner query yields 5 and 4, and the caller gets 4 and
    // 5.
    const auto r =
        db.exec("SELECT id, name, text, staff, slot, at_ms FROM (SELECT * FROM chat WHERE room=$1 AND "
                "at_ms>=$2 ORDER BY id DESC LIMIT $3) AS newest ORDER BY id ASC",
                {pgParam(room), pgParam(sinceMs), pgParam(static_cast<std::int64_t>(limit))});
    std::vector<ChatLine> out;
    for (int i = 0; i < r.rows(); ++i)
    {
        ChatLine line{r.integer(i, 0),      r.text(i, 1), r.text(i, 2),
                      r.integer(i, 3) != 0, std::nullopt, r.integer(i, 5)};
        if (!r.isNull(i, 4))
            line.slot = static_cast<int>(r.integer(i, 4));
        out.push_back(std::move(line));
    }
    return out;
}

void PostgresStore::pruneChat(std::int64_t beforeMs)
{
    db.exec("DELETE FROM chat WHERE at_ms<$1", {pgParam(beforeMs)});
}

void PostgresStore::issueCode(const std::string& email, const std::string& code, std::int64_t nowMs)
{
    PgSession::Transaction tx(db);
    // A new code starts afresh: the wrong tries of each client are forgotten and the total below
    // returns to 0. An address has one pending code at a time, so the upsert replaces the earlier
    // one.
    db.exec("DELETE FROM code_tries WHERE email=$1", {pgParam(email)});
    db.exec(
        "INSERT INTO codes(email, code, issued_ms, wrong) VALUES($1, $2, $3, 0) ON CONFLICT(email) DO UPDATE "
        "SET code=excluded.code, issued_ms=excluded.issued_ms, wrong=0",
        {pgParam(email), pgParam(code), pgParam(nowMs)});
    tx.commit();
}

CodeCheck PostgresStore::checkCode(const std::string& email, const std::string& code,
                                   const std::string& client, std::int64_t nowMs)
{
    PgSession::Transaction tx(db);
    // FOR UPDATE: two processes checking the same address take turns, so no wrong try is lost.
    const auto r = db.exec("SELECT code, issued_ms, wrong, (SELECT wrong FROM code_tries WHERE email=$1 AND "
                           "client=$2) FROM codes WHERE email=$1 FOR UPDATE",
                           {pgParam(email), pgParam(client)});
    // Stays empty when the address has no code. Otherwise it carries two counts, wrong tries by
    // everyone and wrong tries by this client; the second comes from a subquery that gives NULL
    // for a client with none, read here as 0.
    std::optional<PendingCode> pending;
    if (r.rows() > 0)
        pending = PendingCode{r.text(0, 0), r.integer(0, 1), static_cast<int>(r.integer(0, 2)),
                              r.isNull(0, 3) ? 0 : static_cast<int>(r.integer(0, 3))};
    // judgeCode only decides; the rows are changed here, while the lock on the code is still held.
    // drop wins over countWrong when both are set.
    const auto verdict = judgeCode(pending, code, nowMs);
    if (verdict.drop)
    {
        db.exec("DELETE FROM codes WHERE email=$1", {pgParam(email)});
        db.exec("DELETE FROM code_tries WHERE email=$1", {pgParam(email)});
    }
    else if (verdict.countWrong)
    {
        // A wrong try raises both the total for the address and this client's own count. The
        // client's row is made by its first wrong try and raised by later ones.
        db.exec("UPDATE codes SET wrong=wrong+1 WHERE email=$1", {pgParam(email)});
        db.exec(
            "INSERT INTO code_tries(email, client, wrong) VALUES($1, $2, 1) ON CONFLICT(email, client) DO "
            "UPDATE SET wrong=code_tries.wrong+1",
            {pgParam(email), pgParam(client)});
    }
    tx.commit();
    return verdict.check;
}

void PostgresStore::pruneCodes(std::int64_t nowMs)
{
    PgSession::Transaction tx(db);
    const auto before = pgParam(nowMs - codeLifetimeMs);
    // Tries are found through the expired codes, so they must go before the codes do. A code
    // issued exactly codeLifetimeMs ago is already expired here.
    db.exec("DELETE FROM code_tries WHERE email IN (SELECT email FROM codes WHERE issued_ms<=$1)", {before});
    db.exec("DELETE FROM codes WHERE issued_ms<=$1", {before});
    tx.commit();
}

std::int64_t PostgresStore::rateWaitMs(const RateWindow& window, const std::string& key, std::int64_t nowMs)
{
    // A limit of 0 allows nothing, so the answer is a full window. Leaving here also keeps limit -
    // 1, used as the offset below, from dropping below zero.
    if (window.limit == 0)
        return window.windowMs;
    // The limit-th newest event still in the window, if there are that many.
    const auto r =
        db.exec("SELECT at_ms FROM rate_events WHERE bucket=$1 AND key=$2 AND at_ms>$3 ORDER BY at_ms "
                "DESC LIMIT 1 OFFSET $4",
                {pgParam(window.name), pgParam(key), pgParam(nowMs - window.windowMs),
                 pgParam(static_cast<std::int64_t>(window.limit - 1))});
    // With a limit of 3 and events at 100, 200, 300 and 400 in the window, the offset of 2 selects
    // 200. With just two events there is no such row, and windowWaitMs gets nullopt. This method
    // records nothing; that is rateRecord()'s part.
    return windowWaitMs(r.rows() > 0 ? std::optional<std::int64_t>(r.integer(0, 0)) : std::nullopt,
                        window.windowMs, nowMs);
}

void PostgresStore::rateRecord(const RateWindow& window, const std::string& key, std::int64_t nowMs)
{
    db.exec("INSERT INTO rate_events(bucket, key, at_ms) VALUES($1, $2, $3)",
            {pgParam(window.name), pgParam(key), pgParam(nowMs)});
}

void PostgresStore::ratePrune(const RateWindow& window, std::int64_t nowMs)
{
    // Removes exactly what rateWaitMs() no longer counts. With a window of 1000 at time 5000, an
    // event at 4000 goes and one at 4001 stays.
    db.exec("DELETE FROM rate_events WHERE bucket=$1 AND at_ms<=$2",
            {pgParam(window.name), pgParam(nowMs - window.windowMs)});
}

std::int64_t PostgresStore::nextOrder()
{
    // One sequence for every process, so machines whose clocks differ agree on what came first. It
    // is no part of the schema's history (shared with SQLite, which has no server to ask).
    for (int attempt = 0;; ++attempt)
    {
        try
        {
            if (!orderSequenceMade)
                db.exec("CREATE SEQUENCE IF NOT EXISTS brelo_order");
            // Set between the two statements so that the handler can tell them apart: a failed
            // CREATE leaves it false and earns one retry, while a failed nextval finds it true and
            // is thrown on. Numbers rise but may have gaps, as a sequence does not take back a
            // value once drawn.
            orderSequenceMade = true;
            return db.exec("SELECT nextval('brelo_order')").integer(0, 0);
        }
        catch (const DatabaseError&)
        {
            // Two processes making the sequence at once: one of them fails; the next try finds it.
            if (orderSequenceMade || attempt > 0)
                throw;
        }
    }
}

bool PostgresStore::healthy()
{
    // A server that restarted breaks the connection only when it is next used: one more try after that
    // reconnects at once.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        try
        {
            // Success means the statement ran without throwing, which shows both a working
            // connection and a schema that can be read; the row itself is not looked at.
            db.exec("SELECT 1 FROM schema_migrations LIMIT 1");
            return true;
        }
        catch (const DatabaseError&)
        {
        }
    }
    return false;
}

void PostgresStore::backupTo(const std::string&)
{
    throw DatabaseError("--backup copies a SQLite store; back PostgreSQL up with pg_dump");
}

int PostgresStore::schemaVersion()
{
    const auto r = db.exec("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    return static_cast<int>(r.integer(0, 0));
}
std::vector<AccountSummary> PostgresStore::accounts()
{
    // Subqueries count devices and open rooms separately. Joining both tables would multiply them:
    // 2 devices and 3 rooms would make 6 rows. An account with neither still appears, with zeros.
    const auto r = db.exec(
        "SELECT a.email, a.may_broadcast, a.denied, (SELECT count(*) FROM devices d WHERE d.email=a.email), "
        "(SELECT COALESCE(MAX(d.used_ms), 0) FROM devices d WHERE d.email=a.email), (SELECT count(*) FROM "
        "rooms "
        "r WHERE r.email=a.email AND r.ended_ms=0) FROM accounts a ORDER BY a.email");
    std::vector<AccountSummary> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(AccountSummary{r.text(i, 0), r.integer(i, 1) != 0, r.integer(i, 2) != 0,
                                     r.integer(i, 3), r.integer(i, 4), r.integer(i, 5)});
    return out;
}

bool PostgresStore::hasAccount(const std::string& email)
{
    return db.exec("SELECT 1 FROM accounts WHERE email=$1", {pgParam(email)}).rows() > 0;
}

void PostgresStore::setDenied(const std::string& email, bool denied)
{
    // Denying an address that has no account creates one, so the refusal is remembered before the
    // person first signs in.
    db.exec("INSERT INTO accounts(email, denied) VALUES($1, $2) ON CONFLICT(email) DO UPDATE SET "
            "denied=excluded.denied",
            {pgParam(email), pgParam(std::int64_t{denied ? 1 : 0})});
}

bool PostgresStore::denied(const std::string& email)
{
    const auto r = db.exec("SELECT denied FROM accounts WHERE email=$1", {pgParam(email)});
    return r.rows() > 0 && r.integer(0, 0) != 0;
}

std::vector<DeviceRecord> PostgresStore::devices(const std::string& email)
{
    const auto r = db.exec("SELECT name, created_ms, used_ms FROM devices WHERE email=$1 ORDER BY name",
                           {pgParam(email)});
    std::vector<DeviceRecord> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(DeviceRecord{r.text(i, 0), r.integer(i, 1), r.integer(i, 2)});
    return out;
}

std::size_t PostgresStore::removeDevices(const std::string& email, const std::optional<std::string>& computer)
{
    // Without a computer name the whole account's devices go; with one, at most a single row, as
    // names are unique per account. No match returns 0.
    const auto r = computer ? db.exec("DELETE FROM devices WHERE email=$1 AND name=$2",
                                      {pgParam(email), pgParam(*computer)})
                            : db.exec("DELETE FROM devices WHERE email=$1", {pgParam(email)});
    return static_cast<std::size_t>(r.affected());
}

std::vector<RoomRecord> PostgresStore::recentRooms(std::int64_t endedSinceMs)
{
    // Open rooms are included whatever their age. The id breaks ties, so rooms created in the same
    // millisecond keep a steady order.
    const auto r =
        db.exec("SELECT id, email, name, created_ms, ended_ms, seen_ms FROM rooms WHERE ended_ms=0 "
                "OR ended_ms>=$1 ORDER BY created_ms DESC, id",
                {pgParam(endedSinceMs)});
    std::vector<RoomRecord> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(roomAt(r, i));
    return out;
}

std::int64_t PostgresStore::addAdminAction(const AdminAction& action)
{
    const auto r = db.exec(
        "INSERT INTO admin_actions(at_ms, unix_user, action, target) VALUES($1, $2, $3, $4) RETURNING seq",
        {pgParam(action.atMs), pgParam(action.user), pgParam(action.action), pgParam(action.target)});
    return r.integer(0, 0);
}

std::vector<AdminAction> PostgresStore::adminActions(std::int64_t afterSeq)
{
    // afterSeq is exclusive, so a reader passes the last seq it handled and gets what follows.
    // lastAdminAction() supplies a starting point that skips the past, or 0 for an empty table.
    const auto r =
        db.exec("SELECT seq, at_ms, unix_user, action, target FROM admin_actions WHERE seq>$1 ORDER BY seq",
                {pgParam(afterSeq)});
    std::vector<AdminAction> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(
            AdminAction{r.integer(i, 0), r.integer(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4)});
    return out;
}

std::int64_t PostgresStore::lastAdminAction()
{
    return db.exec("SELECT COALESCE(MAX(seq), 0) FROM admin_actions").integer(0, 0);
}
void PostgresStore::putRoomListeners(const std::string& process,
                                     const std::map<std::string, ListenerCounts>& counts, std::int64_t nowMs)
{
    PgSession::Transaction tx(db);
    // A report replaces the process's previous one, so rooms that lost their listeners vanish
    // instead of keeping old counts. An empty map clears the process's rows. The transaction keeps
    // readers from seeing the gap between delete and inserts.
    db.exec("DELETE FROM room_listeners WHERE process=$1", {pgParam(process)});
    for (const auto& [room, c] : counts)
        db.exec("INSERT INTO room_listeners(room, process, flac, opus, at_ms) VALUES($1, $2, $3, $4, $5)",
                {pgParam(room), pgParam(process), pgParam(std::int64_t{c.flac}),
                 pgParam(std::int64_t{c.opus}), pgParam(nowMs)});
    tx.commit();
}

std::map<std::string, ListenerCounts> PostgresStore::roomListeners(std::int64_t reportedSinceMs)
{
    // Adds up the processes' reports for a room. Rows older than reportedSinceMs are left out, so
    // a process that stopped reporting drops from the sum without its rows being deleted.
    const auto r =
        db.exec("SELECT room, SUM(flac), SUM(opus) FROM room_listeners WHERE at_ms>=$1 GROUP BY room",
                {pgParam(reportedSinceMs)});
    std::map<std::string, ListenerCounts> out;
    for (int i = 0; i < r.rows(); ++i)
    {
        const auto flac = static_cast<int>(r.integer(i, 1)), opus = static_cast<int>(r.integer(i, 2));
        // The first field is the total. Reports of 2 flac and 5 opus from one process and 1 flac
        // from another give 8, 3 and 5.
        out[r.text(i, 0)] = ListenerCounts{flac + opus, flac, opus};
    }
    return out;
}
} // namespace breloportal
