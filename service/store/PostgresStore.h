#pragma once
// The store in PostgreSQL, shared by every process of the portal. Multi-step changes (a code check, a
// purge) run in one transaction; the schema's migrations run under an advisory lock so that processes
// starting together apply each one once.
#include "service/store/PgSession.h"
#include "service/store/Store.h"

namespace breloportal
{
class PostgresStore final : public Store
{
public:
    // Connects and brings the schema up to date; throws DatabaseError when it cannot. A statement waits
    // up to busyMs for a row another process holds.
    explicit PostgresStore(const std::string& url, int busyMs = 1000, const std::string& password = {});
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    void ensureAccount(const std::string& email) override;
    void setMayBroadcast(const std::string& email, bool allowed) override;
    bool mayBroadcast(const std::string& email) override;

    void putDevice(const std::string& email, const std::string& name, const std::string& keyHash,
                   std::int64_t nowMs) override;
    std::optional<std::string> accountOfKey(const std::string& keyHash) override;
    void keyUsed(const std::string& keyHash, std::int64_t nowMs) override;

    void addRoom(const RoomRecord& room) override;
    std::optional<RoomRecord> room(const std::string& id) override;
    void renameRoom(const std::string& id, const std::string& name) override;
    void endRoom(const std::string& id, std::int64_t nowMs) override;
    std::vector<RoomRecord> openRooms() override;
    void roomSeen(const std::string& id, std::int64_t nowMs) override;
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
    std::size_t removeDevices(const std::string& email, const std::optional<std::string>& computer) override;
    std::vector<RoomRecord> recentRooms(std::int64_t endedSinceMs) override;
    std::int64_t addAdminAction(const AdminAction& action) override;
    std::vector<AdminAction> adminActions(std::int64_t afterSeq) override;
    std::int64_t lastAdminAction() override;
    void putRoomListeners(const std::string& process, const std::map<std::string, ListenerCounts>& counts,
                          std::int64_t nowMs) override;
    std::map<std::string, ListenerCounts> roomListeners(std::int64_t reportedSinceMs) override;

    bool healthy() override;
    std::int64_t nextOrder() override;
    // Refused: PostgreSQL is backed up with its own tools (pg_dump).
    void backupTo(const std::string& path) override;
    int schemaVersion() override;

private:
    void migrate();
    PgSession db;                   // touched only on the thread that owns the store
    bool orderSequenceMade = false; // as db
};
} // namespace breloportal
