/*
 * Runs SQL over a single libpq connection and reports failures as DatabaseError. The constructor
 * waits for the first connection; after a loss, ready() rebuilds it in steps that do not wait, one
 * or more per call. Statements sent through exec pass ready() first, so during a reconnect they
 * fail quickly instead of blocking the thread. PgResult frees what libpq returned, and Transaction
 * rolls back unless commit succeeded.
 */
#include "service/store/PgSession.h"

#include "service/store/StoreSpec.h"

#include <charconv>
#include <libpq-fe.h>
#include <poll.h>

namespace breloportal
{
namespace
{
constexpr auto reconnectGap = std::chrono::seconds(1);

std::string firstLine(const char* message)
{
    std::string s = message ? message : "";
    s = s.substr(0, s.find('\n'));
    return s.empty() ? "unknown error" : s;
}
} // namespace

PgResult::~PgResult()
{
    PQclear(result);
}

int PgResult::rows() const
{
    return PQntuples(result);
}

// A null column reads as an empty string here; isNull tells the two apart.
std::string PgResult::text(int row, int col) const
{
    return std::string(PQgetvalue(result, row, col), static_cast<std::size_t>(PQgetlength(result, row, col)));
}

// Null, non-numeric and overflowing values all give 0. Only the leading digits count, so "12abc"
// gives 12.
std::int64_t PgResult::integer(int row, int col) const
{
    const char* v = PQgetvalue(result, row, col);
    const auto* end = v + PQgetlength(result, row, col);
    std::int64_t n = 0;
    if (std::from_chars(v, end, n).ec != std::errc())
        return 0;
    return n;
}

bool PgResult::isNull(int row, int col) const
{
    return PQgetisnull(result, row, col) != 0;
}

// For commands that report no row count libpq returns an empty string, and the result stays 0.
std::int64_t PgResult::affected() const
{
    const char* n = PQcmdTuples(result);
    std::int64_t v = 0;
    std::from_chars(n, n + std::char_traits<char>::length(n), v);
    return v;
}

PgSession::PgSession(const std::string& url, Timeouts timeouts, const std::string& password)
    : shownUrl(maskedSpec(url)), connectLimit(std::chrono::seconds(timeouts.connectSeconds))
{
    // Our bounds first: the URL's own settings come later and win.
    const auto connect = std::to_string(timeouts.connectSeconds);
    const auto options = "-c statement_timeout=" + std::to_string(timeouts.statementMs) +
                         " -c lock_timeout=" + std::to_string(timeouts.lockMs);
    // Two seconds above the statement limit, so the server's own timeout comes first: 5000 ms
    // gives 7000 ms here.
    const auto userTimeout = std::to_string(timeouts.statementMs + 2000);
    // A password given apart comes after the URL, so it wins over one inside it.
    const char* keys[] = {"connect_timeout", "options",          "tcp_user_timeout",
                          "keepalives_idle", "application_name", "client_encoding",
                          "dbname",          "password",         nullptr};
    const char* values[] = {connect.c_str(), options.c_str(), userTimeout.c_str(), "10",   "brelo-portal",
                            "UTF8",          url.c_str(),     password.c_str(),    nullptr};
    // A null key ends the list, so an empty password leaves the URL's own in force. The index must
    // follow the place of "password" in keys.
    if (password.empty())
        keys[7] = nullptr;
    // The final 1 lets libpq expand dbname as a whole connection string; among repeated settings
    // the later one wins.
    conn = PQconnectdbParams(keys, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK)
    {
        // The message is copied before PQfinish frees it. The destructor does not run when a
        // constructor throws, so the connection is released here.
        const auto why = firstLine(conn ? PQerrorMessage(conn) : "out of memory");
        PQfinish(conn);
        conn = nullptr;
        throw DatabaseError("cannot connect to PostgreSQL at " + shownUrl + ": " + why);
    }
    // Server notices would go to stderr past the log's format; failures reach us as errors anyway.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
}

PgSession::~PgSession()
{
    PQfinish(conn);
}

// Returns only with a usable link and throws otherwise. A handshake left unfinished stays in
// Connecting, and the next call resumes it.
void PgSession::ready()
{
    const auto now = std::chrono::steady_clock::now();
    if (link == Link::Up)
    {
        if (PQstatus(conn) == CONNECTION_OK)
            return;
        link = Link::Down;
    }
    if (link == Link::Down)
    {
        // Within a second of a failed attempt, callers are refused without touching the network.
        if (now < nextAttempt)
            throw DatabaseError("PostgreSQL at " + shownUrl + " is unreachable");
        // The same settings as the first connection; from here on nothing waits for the network.
        if (!PQresetStart(conn))
            return failReconnect(now);
        link = Link::Connecting;
        connectStarted = now;
        // libpq asks that a fresh reset be treated as waiting to write before the first
        // PQresetPoll.
        polling = PGRES_POLLING_WRITING;
    }
    // Connecting: advance the handshake as far as the socket allows right now, without waiting.
    while (polling != PGRES_POLLING_OK)
    {
        if (polling == PGRES_POLLING_FAILED)
            return failReconnect(now);
        // The limit runs from the start of the attempt across calls, but is checked only when
        // somebody calls.
        if (now - connectStarted > connectLimit)
            return failReconnect(now);
        pollfd p{PQsocket(conn), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        if (p.fd < 0 || ::poll(&p, 1, 0) < 0)
            return failReconnect(now);
        // The socket is not ready yet: this throws without marking a failure, so the attempt goes
        // on and no gap is imposed.
        if (p.revents == 0)
            throw DatabaseError("reconnecting to PostgreSQL at " + shownUrl);
        polling = PQresetPoll(conn);
    }
    link = Link::Up;
}

// Always throws, so a caller's return of it never hands back control normally.
void PgSession::failReconnect(std::chrono::steady_clock::time_point now)
{
    link = Link::Down;
    nextAttempt = now + reconnectGap;
    throw DatabaseError("reconnecting to PostgreSQL at " + shownUrl + ": " + firstLine(PQerrorMessage(conn)));
}

// Not a plain query: asking also starts or advances a reconnect.
bool PgSession::connected()
{
    try
    {
        ready();
        return true;
    }
    catch (const DatabaseError&)
    {
        return false;
    }
}

PgResult PgSession::exec(const char* sql, const std::vector<PgParam>& params)
{
    ready();
    std::vector<const char*> values;
    values.reserve(params.size());
    // An absent parameter becomes SQL NULL. The pointers borrow from params, which outlives the
    // call.
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    auto* raw =
        PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    // Owned before the status check, so the throw below still frees it.
    PgResult result(raw);
    const auto status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw DatabaseError(firstLine(PQerrorMessage(conn)));
    return result;
}

PgSession::Transaction::Transaction(PgSession& s) : session(s)
{
    session.exec("BEGIN");
}

// Uses PQexec directly because session.exec can throw, which a destructor must not do.
PgSession::Transaction::~Transaction()
{
    // A broken connection has no transaction left to end.
    if (!done && PQstatus(session.conn) == CONNECTION_OK)
        PQclear(PQexec(session.conn, "ROLLBACK"));
}

void PgSession::Transaction::commit()
{
    session.exec("COMMIT");
    // Set only after COMMIT succeeds; if it throws, the destructor still tries the rollback.
    done = true;
}
} // namespace breloportal
