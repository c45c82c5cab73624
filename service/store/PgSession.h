#pragma once
// One libpq connection that comes back by itself. The service runs on one I/O thread, so no libpq call
// here may wait long: the first connection is bounded by connect_timeout (2 s); a lost connection is
// made again without blocking (PQresetStart/PQresetPoll, advanced a step by each call that finds the
// socket ready, given up after 2 s and tried again at most once a second), and meanwhile every call
// fails at once with DatabaseError; statements are bounded by statement_timeout and lock_timeout on
// the server and by tcp_user_timeout when the server's machine vanishes. A host name is looked up
// with the system's resolver, which may wait: give the store an address where that matters.
#include "service/store/Store.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace breloportal
{
// A statement's parameter in text form; nullopt is SQL NULL.
using PgParam = std::optional<std::string>;
inline PgParam pgParam(const std::string& s)
{
    return s;
}
inline PgParam pgParam(std::int64_t n)
{
    return std::to_string(n);
}

class PgResult
{
public:
    explicit PgResult(pg_result* r) : result(r) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : result(other.result) { other.result = nullptr; }
    PgResult& operator=(PgResult&&) = delete;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    int rows() const;
    std::string text(int row, int col) const;
    std::int64_t integer(int row, int col) const;
    bool isNull(int row, int col) const;
    // Rows a DELETE or UPDATE touched.
    std::int64_t affected() const;

private:
    pg_result* result;
};

// Every member is touched only by the thread that owns the store (the service's I/O thread).
class PgSession
{
public:
    struct Timeouts
    {
        int connectSeconds = 2;
        int lockMs = 1000;      // waiting for a row another process holds
        int statementMs = 3000; // any one statement
    };
    // Connects; throws DatabaseError naming the (masked) URL when it cannot.
    // password: given apart from the URL; empty: the URL's own (or none).
    PgSession(const std::string& url, Timeouts timeouts, const std::string& password = {});
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    // Runs one statement with its values as parameters ($1, $2, ...); never with values in the text.
    PgResult exec(const char* sql, const std::vector<PgParam>& params = {});
    // True when the connection is up (after a reconnect if it had broken).
    bool connected();

    // A transaction; rolled back unless committed.
    class Transaction
    {
    public:
        explicit Transaction(PgSession& s);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        PgSession& session;
        bool done = false;
    };

private:
    enum class Link
    {
        Up,         // connected, or broken without our knowing yet
        Down,       // lost; the next attempt waits for nextAttempt
        Connecting, // a reconnect's handshake is under way
    };
    void ready();
    [[noreturn]] void failReconnect(std::chrono::steady_clock::time_point now);

    pg_conn* conn = nullptr;
    std::string shownUrl; // the URL with its password masked
    std::chrono::milliseconds connectLimit;
    Link link = Link::Up;
    int polling = 0; // the handshake's last PostgresPollingStatusType
    std::chrono::steady_clock::time_point connectStarted{};
    std::chrono::steady_clock::time_point nextAttempt{};
};
} // namespace breloportal
