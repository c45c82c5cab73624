#include "service/CodeBook.h"

#include "service/Crypto.h"

namespace breloportal
{
namespace
{
bool sameCode(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The differences of all bytes are gathered before answering, so the time taken does not tell
    // how many leading digits were right.
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}
} // namespace

void CodeBook::issue(const std::string& email, const std::string& code, std::int64_t nowMs)
{
    pending[email] = Entry{code, nowMs, 0, {}};
}

CodeBook::Check CodeBook::check(const std::string& email, const std::string& code, const std::string& client,
                                std::int64_t nowMs)
{
    const auto it = pending.find(email);
    if (it == pending.end())
        return Check::NoCode;
    auto& entry = it->second;
    if (nowMs - entry.issuedMs >= lifetimeMs)
    {
        pending.erase(it);
        return Check::Expired;
    }
    auto& mine = entry.wrongByClient[client];
    if (mine >= maxWrongTries || entry.wrong >= maxWrongTriesTotal)
        return Check::Locked;
    if (sameCode(entry.code, code))
    {
        pending.erase(it);
        return Check::Accepted;
    }
    ++mine;
    ++entry.wrong;
    return Check::Wrong;
}

void CodeBook::prune(std::int64_t nowMs)
{
    std::erase_if(pending, [nowMs](const auto& kv) { return nowMs - kv.second.issuedMs >= lifetimeMs; });
}

std::string newSignInCode()
{
    return randomDigits(8);
}
} // namespace breloportal
