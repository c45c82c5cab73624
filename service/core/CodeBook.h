#pragma once
// Pending sign-in codes: one per address, expiring. Wrong tries count per client, so strangers guessing
// at an address never lock its owner out; a very high total ends the code against spread-out guessing.
// The rule (judgeCode) is pure; the store keeps the pending codes, CodeBook keeps them in memory.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace breloportal
{
enum class CodeCheck
{
    Accepted, // the code matched; it is used up
    Wrong,    // no match; the code stays until its tries run out
    Locked,   // too many wrong tries from this client (or in all): a new code must be requested
    Expired,  // the code was older than its lifetime
    NoCode    // nothing pending for this address
};

inline constexpr std::int64_t codeLifetimeMs = 10 * 60 * 1000;
inline constexpr int maxWrongCodeTries = 5;         // per client
inline constexpr int maxWrongCodeTriesTotal = 1000; // from all clients: one guess in 100 000 at most

// One pending code as the rule sees it: its wrong tries in all and from the client that asks.
struct PendingCode
{
    std::string code;
    std::int64_t issuedMs = 0;
    int wrong = 0;
    int wrongFromClient = 0;
};

// What a check finds and what then happens to the pending code.
struct CodeVerdict
{
    CodeCheck check = CodeCheck::NoCode;
    bool drop = false;       // the code is used up or expired
    bool countWrong = false; // one more wrong try, in all and from this client
};

CodeVerdict judgeCode(const std::optional<PendingCode>& pending, const std::string& code, std::int64_t nowMs);

class CodeBook
{
public:
    static constexpr std::int64_t lifetimeMs = codeLifetimeMs;
    static constexpr int maxWrongTries = maxWrongCodeTries;
    static constexpr int maxWrongTriesTotal = maxWrongCodeTriesTotal;
    using Check = CodeCheck;

    // A new code replaces any pending one for the address, resetting the tries.
    void issue(const std::string& email, const std::string& code, std::int64_t nowMs);
    Check check(const std::string& email, const std::string& code, const std::string& client,
                std::int64_t nowMs);
    // Drops expired entries so the book does not grow without bound.
    void prune(std::int64_t nowMs);
    std::size_t size() const { return pending.size(); }

private:
    struct Entry
    {
        std::string code;
        std::int64_t issuedMs = 0;
        int wrong = 0;
        std::map<std::string, int> wrongByClient;
    };
    std::map<std::string, Entry> pending;
};

// Eight random decimal digits from the system's secure generator.
std::string newSignInCode();
// What the store keeps of a pending code: its HMAC under a secret kept outside the database, bound to
// the address, so that a copy of the database gives no code (eight digits are quickly tried against a
// plain hash). Stores compare these as they would the codes.
std::string sealCode(const std::string& key, const std::string& email, const std::string& code);
} // namespace breloportal
