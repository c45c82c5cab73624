/*
 * Judges sign-in codes and keeps the pending ones in memory. CodeBook::check gathers the address's
 * entry and the asking client's wrong tries into a PendingCode, judgeCode decides without changing
 * anything, and check then drops the entry or counts the try.
 */
#include "service/core/CodeBook.h"

#include "service/core/Crypto.h"

namespace breloportal
{
namespace
{
bool sameCode(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not show how much matched.
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}
} // namespace

CodeVerdict judgeCode(const std::optional<PendingCode>& pending, const std::string& code, std::int64_t nowMs)
{
    if (!pending)
        return {CodeCheck::NoCode, false, false};
    // The end of the lifetime is exclusive: at exactly 600000 ms the code has expired.
    if (nowMs - pending->issuedMs >= codeLifetimeMs)
        return {CodeCheck::Expired, true, false};
    // Comes before the comparison, so after five wrong tries even the right code gives this client
    // Locked, while the entry stays for other clients.
    if (pending->wrongFromClient >= maxWrongCodeTries || pending->wrong >= maxWrongCodeTriesTotal)
        return {CodeCheck::Locked, false, false};
    if (sameCode(pending->code, code))
        return {CodeCheck::Accepted, true, false};
    return {CodeCheck::Wrong, false, true};
}

void CodeBook::issue(const std::string& email, const std::string& code, std::int64_t nowMs)
{
    pending[email] = Entry{code, nowMs, 0, {}};
}

CodeBook::Check CodeBook::check(const std::string& email, const std::string& code, const std::string& client,
                                std::int64_t nowMs)
{
    const auto it = pending.find(email);
    std::optional<PendingCode> seen;
    if (it != pending.end())
    {
        const auto mine = it->second.wrongByClient.find(client);
        seen = PendingCode{it->second.code, it->second.issuedMs, it->second.wrong,
                           mine == it->second.wrongByClient.end() ? 0 : mine->second};
    }
    const auto verdict = judgeCode(seen, code, nowMs);
    // judgeCode asks for a drop or a count only when a code was pending, so the iterator is valid
    // in both branches.
    if (verdict.drop)
        pending.erase(it);
    else if (verdict.countWrong)
    {
        ++it->second.wrong;
        ++it->second.wrongByClient[client];
    }
    return verdict.check;
}

void CodeBook::prune(std::int64_t nowMs)
{
    std::erase_if(pending, [nowMs](const auto& kv) { return nowMs - kv.second.issuedMs >= lifetimeMs; });
}

std::string newSignInCode()
{
    return randomDigits(8);
}

std::string sealCode(const std::string& key, const std::string& email, const std::string& code)
{
    // The NUL keeps "a@b" + "1" apart from "a@b1" + "".
    return hmacSha256Hex(key, email + std::string(1, '\0') + code);
}
} // namespace breloportal
