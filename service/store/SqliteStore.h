/*
 * Keeps the service's accounts, rooms, chat, sign-in codes and rate windows in SQLite through a
 * single connection handle. The constructor opens the file and settles the schema before any Store
 * call can run, and the calls then share that handle without a lock, so they must stay on the
 * owning thread. The key cutoff and nextOrder() come from the base class: order numbers here
 * follow the machine's clock, so a second call within millisecond 1000 gives 1001.
 */
#pragma once
// The store in one SQLite file: one process (or a few on one machine, through SQLite's locks).
#include "service/store/Store.h"

struct sqlite3;

namespace breloportal
{
class SqliteStore final : public Store
{
public:
    // Opens or creates the database and brings its schema up to date; throws DatabaseError when it
    // cannot. A statement waits up to busyMs for a lock another process holds.
    explicit SqliteStore(const std::string& path, int busyMs = 1000);
    ~SqliteStore() override;
    // A copy would hold the same raw handle as the original. Declaring these also leaves the class
    // without move operations, so hand a store over by pointer.
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    void ensureAccount(const std::string& email) override;
    void setMayBroadcast(const std::string& email, bool allowed) override;
    bool mayBroadcast(const std::string& email) override;

    void putDevice(const std::string& email, const std::string& name, const std::string& keyHash,
                   std::int64_t nowMs) override;
    // Depends on the base's cutoff: with 5000 set, a key last used at 4000 no longer opens its
    // account, while one used at 5000 does.
    std::optional<std::string> accountOfKey(const std::string& keyHash) override;
    void keyUsed(const std::string& keyHash, std::int64_t nowMs) override;

    void addRoom(const RoomRecord& room) override;
    std::optional<RoomRecord> room(const std::string& id) override;
    void renameRoom(const std::string& id, const std::string& name) override;
    void endRoom(const std::string& id, std::int64_t nowMs) override;
    std::vector<RoomRecord> openRooms() override;
    void roomSeen(const std::string& id, std::int64_t nowMs) override;
    // An open room has endedMs 0, which is below any positive cutoff, so a bare "ended before"
    // comparison would match open rooms too.
    std::size_t purgeEndedRooms(std::int64_t endedBeforeMs) override;

    std::int64_t addChat(const std::string& room, const ChatLine& line) override;
    std::vector<ChatLine> chat(const std::string& room, std::int64_t sinceMs, std::size_t limit) override;
    void pruneChat(std::int64_t beforeMs) override;

    void issueCode(const std::string& email, const std::string& code, std::int64_t nowMs) override;
    CodeCheck checkCode(const std::string& email, const std::string& code, const std::string& client,
                        std::int64_t nowMs) override;
    void pruneCodes(std::int64_t nowMs) override;

    std::int64_t rateWaitMs(const RateWindow& window, const std::string& key, std::int64_t nowMs) override;
    void rateRecord(const RateWindow& window, const std::string& key, std::int64_t nowMs) override;
    void ratePrune(const RateWindow& window, std::int64_t nowMs) override;

    std::vector<AccountSummary> accounts() override;
    bool hasAccount(const std::string& email) override;
    void setDenied(const std::string& email, bool denied) override;
    bool denied(const std::string& email) override;
    std::vector<DeviceRecord> devices(const std::string& email) override;
    // Only std::nullopt asks for all the account's keys; an empty string still counts as a named
    // computer.
    std::size_t removeDevices(const std::string& email, const std::optional<std::string>& computer) override;
    // Open rooms need their own condition here, since their endedMs of 0 falls before any positive
    // endedSinceMs.
    std::vector<RoomRecord> recentRooms(std::int64_t endedSinceMs) override;
    std::int64_t addAdminAction(const AdminAction& action) override;
    // A follower passes the highest seq it has handled: after 7, it gets 8 and 9.
    // lastAdminAction() gives a starting point that skips older actions.
    std::vector<AdminAction> adminActions(std::int64_t afterSeq) override;
    std::int64_t lastAdminAction() override;
    void putRoomListeners(const std::string& process, const std::map<std::string, ListenerCounts>& counts,
                          std::int64_t nowMs) override;
    std::map<std::string, ListenerCounts> roomListeners(std::int64_t reportedSinceMs) override;

    bool healthy() override;
    void backupTo(const std::string& path) override;
    int schemaVersion() override;

private:
    // Only declared here, so its definition can change without touching this header's includers.
    class Transaction;
    // Takes no values to bind, so it suits fixed SQL text only.
    void exec(const char* sql);
    void migrate();
    // SQLite refuses VACUUM inside a transaction, hence a flag to act on later.
    bool rewriteAfterMigrations = false; // a migration left old rows in free pages: VACUUM once done
    bool hasColumn(const char* table, const char* column);
    // SQLite's ADD COLUMN has no IF NOT EXISTS form and fails on a duplicate; hasColumn() can tell
    // beforehand.
    void addColumn(const char* table, const char* column, const char* definition);
    sqlite3* db = nullptr; // touched only on the thread that owns the store
};
} // namespace breloportal
