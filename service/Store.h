#pragma once
// The service's durable state in SQLite: accounts, hashed device keys, rooms and recent chat.
#include "service/RoomMessages.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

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

// A statement the database could not run (locked past the busy time-out, disk full, I/O error).
class DatabaseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Store
{
public:
    // Opens or creates the database; throws DatabaseError when it cannot. A statement waits up to
    // busyMs for a lock another process holds.
    explicit Store(const std::string& path, int busyMs = 1000);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void ensureAccount(const std::string& email);
    void setMayBroadcast(const std::string& email, bool allowed);
    bool mayBroadcast(const std::string& email);

    // One key per computer name: a new key for the same name replaces the older one.
    void putDevice(const std::string& email, const std::string& name, const std::string& keyHash,
                   std::int64_t nowMs);
    // The key's account, unless the key has gone unused since before the cutoff.
    std::optional<std::string> accountOfKey(const std::string& keyHash);
    void keyUsed(const std::string& keyHash, std::int64_t nowMs);
    void setKeyCutoff(std::int64_t beforeMs) { keyCutoffMs = beforeMs; }

    void addRoom(const RoomRecord& room);
    std::optional<RoomRecord> room(const std::string& id);
    void renameRoom(const std::string& id, const std::string& name);
    void endRoom(const std::string& id, std::int64_t nowMs);
    std::vector<RoomRecord> openRooms();
    void roomSeen(const std::string& id, std::int64_t nowMs);
    // Deletes rooms ended before the time and their chat; returns how many rooms went.
    std::size_t purgeEndedRooms(std::int64_t endedBeforeMs);

    // Stores the line and returns its id.
    std::int64_t addChat(const std::string& room, const ChatLine& line);
    // Lines at or after sinceMs, oldest first, at most limit (the newest ones).
    std::vector<ChatLine> chat(const std::string& room, std::int64_t sinceMs, std::size_t limit);
    void pruneChat(std::int64_t beforeMs);

    // True while the database answers a read.
    bool healthy();
    // A consistent copy of the whole database at path, taken while others may write (online backup).
    void backupTo(const std::string& path);

private:
    class Statement;
    void exec(const char* sql);
    void addColumn(const char* table, const char* column, const char* definition);
    sqlite3* db = nullptr;
    std::int64_t keyCutoffMs = 0; // keys last used before this no longer open their account
};
} // namespace breloportal
