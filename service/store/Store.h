#pragma once
// The service's durable state behind one interface: accounts, hashed device keys, rooms, recent chat,
// pending sign-in codes and the API's rate windows. SqliteStore keeps it in one file for one process;
// PostgresStore keeps it in PostgreSQL, shared by several processes.
#include "service/core/CodeBook.h"
#include "service/core/RateLimiter.h"
#include "service/rooms/ListenerTally.h"
#include "service/rooms/RoomMessages.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace breloportal
{
struct RoomRecord
{
    std::string id;
    std::string email;
    std::string name;
    std::int64_t createdMs = 0;
    std::int64_t endedMs = 0; // 0 while the room is open
    std::int64_t seenMs = 0;  // when its studio was last seen attached
};

// The operator's view of an account.
struct AccountSummary
{
    std::string email;
    bool mayBroadcast = false;
    bool denied = false; // refused by the operator, also in development mode
    std::int64_t devices = 0;
    std::int64_t lastSeenMs = 0; // the newest use of one of its keys (0: never)
    std::int64_t openRooms = 0;
};

struct DeviceRecord
{
    std::string name;
    std::int64_t issuedMs = 0;
    std::int64_t usedMs = 0; // 0: never used
};

// One change an operator made: the audit trail, and what running processes apply to live connections.
struct AdminAction
{
    std::int64_t seq = 0; // set by the store, rising
    std::int64_t atMs = 0;
    std::string user; // the Unix user who ran the command
    std::string action;
    std::string target;
};

// A statement the database could not run (locked past the busy time-out, disk full, I/O error, the
// server gone). The request that met it fails; the service goes on.
class DatabaseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Not thread-safe: one thread (the service's I/O thread) owns a store and makes every call.
class Store
{
public:
    virtual ~Store() = default;

    virtual void ensureAccount(const std::string& email) = 0;
    virtual void setMayBroadcast(const std::string& email, bool allowed) = 0;
    virtual bool mayBroadcast(const std::string& email) = 0;

    // One key per computer name: a new key for the same name replaces the older one.
    virtual void putDevice(const std::string& email, const std::string& name, const std::string& keyHash,
                           std::int64_t nowMs) = 0;
    // The key's account, unless the key has gone unused since before the cutoff.
    virtual std::optional<std::string> accountOfKey(const std::string& keyHash) = 0;
    virtual void keyUsed(const std::string& keyHash, std::int64_t nowMs) = 0;
    void setKeyCutoff(std::int64_t beforeMs) { keyCutoffMs = beforeMs; }

    virtual void addRoom(const RoomRecord& room) = 0;
    virtual std::optional<RoomRecord> room(const std::string& id) = 0;
    virtual void renameRoom(const std::string& id, const std::string& name) = 0;
    virtual void endRoom(const std::string& id, std::int64_t nowMs) = 0;
    virtual std::vector<RoomRecord> openRooms() = 0;
    virtual void roomSeen(const std::string& id, std::int64_t nowMs) = 0;
    // Deletes rooms ended before the time and their chat; returns how many rooms went.
    virtual std::size_t purgeEndedRooms(std::int64_t endedBeforeMs) = 0;

    // Stores the line and returns its id.
    virtual std::int64_t addChat(const std::string& room, const ChatLine& line) = 0;
    // Lines at or after sinceMs, oldest first, at most limit (the newest ones).
    virtual std::vector<ChatLine> chat(const std::string& room, std::int64_t sinceMs, std::size_t limit) = 0;
    virtual void pruneChat(std::int64_t beforeMs) = 0;

    // A new code replaces any pending one for the address, resetting its tries.
    virtual void issueCode(const std::string& email, const std::string& code, std::int64_t nowMs) = 0;
    // Judges the code by judgeCode and keeps what follows (used up, one more wrong try) in one step.
    virtual CodeCheck checkCode(const std::string& email, const std::string& code, const std::string& client,
                                std::int64_t nowMs) = 0;
    // Drops codes past their lifetime.
    virtual void pruneCodes(std::int64_t nowMs) = 0;

    // Milliseconds until the key may have one more event of the window (0: now), by windowWaitMs.
    virtual std::int64_t rateWaitMs(const RateWindow& window, const std::string& key, std::int64_t nowMs) = 0;
    virtual void rateRecord(const RateWindow& window, const std::string& key, std::int64_t nowMs) = 0;
    // Forgets the window's events that no longer count.
    virtual void ratePrune(const RateWindow& window, std::int64_t nowMs) = 0;

    // The operator's console: accounts, their keys and the admin actions.
    virtual std::vector<AccountSummary> accounts() = 0;
    virtual bool hasAccount(const std::string& email) = 0;
    virtual void setDenied(const std::string& email, bool denied) = 0;
    virtual bool denied(const std::string& email) = 0;
    virtual std::vector<DeviceRecord> devices(const std::string& email) = 0;
    // Withdraws the account's keys (only that computer's when one is named); how many went.
    virtual std::size_t removeDevices(const std::string& email,
                                      const std::optional<std::string>& computer) = 0;
    // Rooms still open or ended at or after the time, newest first.
    virtual std::vector<RoomRecord> recentRooms(std::int64_t endedSinceMs) = 0;
    // Stores the action and returns its sequence number.
    virtual std::int64_t addAdminAction(const AdminAction& action) = 0;
    // Actions after the sequence number, oldest first.
    virtual std::vector<AdminAction> adminActions(std::int64_t afterSeq) = 0;
    // The newest action's sequence number (0: none yet).
    virtual std::int64_t lastAdminAction() = 0;
    // Replaces what the process last reported of its listeners by room.
    virtual void putRoomListeners(const std::string& process,
                                  const std::map<std::string, ListenerCounts>& counts,
                                  std::int64_t nowMs) = 0;
    // Every process's listeners by room, from reports at or after the time (older ones are of
    // processes that went away).
    virtual std::map<std::string, ListenerCounts> roomListeners(std::int64_t reportedSinceMs) = 0;

    // True while the database answers a read.
    virtual bool healthy() = 0;
    // A number that orders events across every process sharing the store, growing with each call: a
    // sequence of the database server where there is one, else this machine's clock in milliseconds
    // (one file, one machine), never going back within a process. DatabaseError when it is away.
    virtual std::int64_t nextOrder()
    {
        using namespace std::chrono;
        const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        lastOrderMs = std::max(now, lastOrderMs + 1);
        return lastOrderMs;
    }
    // A consistent copy of the whole database at path, taken while others may write.
    virtual void backupTo(const std::string& path) = 0;
    // The schema version the database is at (its newest applied migration).
    virtual int schemaVersion() = 0;

protected:
    std::int64_t keyCutoffMs = 0; // keys last used before this no longer open their account (owner's thread)
    std::int64_t lastOrderMs = 0; // the last nextOrder() given (owner's thread)
};

// PostgreSQL for a postgresql:// or postgres:// URL, else the SQLite file of that name. Applies the
// schema's migrations; throws DatabaseError when the store cannot be opened. busyMs: how long a SQLite
// statement waits for a lock another process holds.
// password: PostgreSQL's, kept apart from the URL (from a file or the environment); empty: none or the URL's.
std::unique_ptr<Store> openStore(const std::string& spec, int busyMs = 1000,
                                 const std::string& password = {});
} // namespace breloportal
