#pragma once
// The service's durable state in SQLite: accounts, hashed device keys, rooms and recent chat.
#include "service/RoomMessages.h"

#include <cstdint>
#include <optional>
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
};

class Store
{
public:
    // Opens or creates the database; throws std::runtime_error when it cannot.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void ensureAccount(const std::string& email);
    void setMayBroadcast(const std::string& email, bool allowed);
    bool mayBroadcast(const std::string& email);

    // One key per computer name: a new key for the same name replaces the older one.
    void putDevice(const std::string& email, const std::string& name, const std::string& keyHash,
                   std::int64_t nowMs);
    std::optional<std::string> accountOfKey(const std::string& keyHash);

    void addRoom(const RoomRecord& room);
    std::optional<RoomRecord> room(const std::string& id);
    void renameRoom(const std::string& id, const std::string& name);
    void endRoom(const std::string& id, std::int64_t nowMs);

    // Stores the line and returns its id.
    std::int64_t addChat(const std::string& room, const ChatLine& line);
    // Lines at or after sinceMs, oldest first, at most limit (the newest ones).
    std::vector<ChatLine> chat(const std::string& room, std::int64_t sinceMs, std::size_t limit);
    void pruneChat(std::int64_t beforeMs);

private:
    class Statement;
    void exec(const char* sql);
    sqlite3* db = nullptr;
};
} // namespace breloportal
