#pragma once
// Pending sign-in codes: one per address, expiring. Wrong tries count per client, so strangers guessing
// at an address never lock its owner out; a very high total ends the code against spread-out guessing.
#include <cstdint>
#include <map>
#include <string>

namespace breloportal
{
class CodeBook
{
public:
    static constexpr std::int64_t lifetimeMs = 10 * 60 * 1000;
    static constexpr int maxWrongTries = 5;         // per client
    static constexpr int maxWrongTriesTotal = 1000; // from all clients: one guess in 100 000 at most

    enum class Check
    {
        Accepted, // the code matched; it is used up
        Wrong,    // no match; the code stays until its tries run out
        Locked,   // too many wrong tries from this client (or in all): a new code must be requested
        Expired,  // the code was older than its lifetime
        NoCode    // nothing pending for this address
    };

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
} // namespace breloportal
