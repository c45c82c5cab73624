// Sign-in: a code mailed to an address, and the code exchanged for a device key.
#include "service/api/Api.h"
#include "service/api/ApiReplies.h"
#include "service/core/Crypto.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace breloportal
{
using namespace apireplies;

void Api::loginRequest(const HttpAsk& ask, Reply& reply)
{
    // Only JSON: a web page cannot send that cross-site without the browser asking first.
    if (!isJson(ask.contentType))
        return reply(fail(415, "Send the request as application/json."));
    const auto body = parseObject(ask.body);
    if (!body)
        return reply(fail(400, "The request is not valid JSON."));
    const auto email = lower(trim(field(*body, "email")));
    if (!isMailAddress(email))
        return reply(fail(400, "That is not an e-mail address."));
    const bool outboxRoute = options.dev && !mailer;
    if (!mailer && !outboxRoute)
        return reply(fail(503, "This portal cannot send mail."));
    const auto now = clock.nowMs();
    const auto addressKey = email + " " + ask.client;
    // The address's own limit counts per client, so strangers cannot use up its owner's requests.
    for (auto [window, key] : {std::pair{&codesTotal, std::string()}, std::pair{&codesPerClient, ask.client},
                               std::pair{&codesPerAddress, addressKey}, std::pair{&codesPerAccount, email}})
        if (auto refusal = limited(*window, key))
        {
            ++counts.codesLimited;
            return reply(std::move(*refusal));
        }
    const auto code = newSignInCode();
    if (!outboxRoute)
    {
        unsigned retry = 0;
        if (!mailer->sendCode(email, code, retry))
        {
            auto busy = fail(503, "The portal is busy. Try again.");
            busy.retryAfterSeconds = retry;
            return reply(std::move(busy));
        }
    }
    else
        outbox.emplace_back(email, code);
    store.rateRecord(codesTotal, "", now);
    store.rateRecord(codesPerClient, ask.client, now);
    store.rateRecord(codesPerAddress, addressKey, now);
    store.rateRecord(codesPerAccount, email, now);
    // The mail carries the code; the store only its seal.
    store.issueCode(email, sealCode(options.codeKey, email, code), now);
    ++counts.codesSent;
    // Answered once the mail is queued: the sender thread delivers it (and retries) in the background.
    reply(HttpReply{200, "{}"});
}

HttpReply Api::loginVerify(const HttpAsk& ask)
{
    if (!isJson(ask.contentType))
        return fail(415, "Send the request as application/json.");
    const auto body = parseObject(ask.body);
    if (!body)
        return fail(400, "The request is not valid JSON.");
    const auto email = lower(trim(field(*body, "email")));
    const auto code = trim(field(*body, "code"));
    if (!isMailAddress(email))
        return fail(400, "That is not an e-mail address.");
    auto computer = cleanName(field(*body, "name"), maxComputerNameChars);
    if (computer.empty())
        computer = "Computer";
    // Wrong tries count against the client that makes them, never against the address's owner.
    if (auto refusal = limited(wrongCodes, ask.client))
        return std::move(*refusal);
    const auto now = clock.nowMs();
    switch (store.checkCode(email,
                            isDigits(code, 8) ? sealCode(options.codeKey, email, code) : std::string("-"),
                            ask.client, now))
    {
    case CodeCheck::Accepted:
        break;
    case CodeCheck::Locked:
        ++counts.refusals["wrong_code"];
        return fail(429, "Too many wrong codes. Request a new code.");
    case CodeCheck::Expired:
        return fail(401, "The code has expired. Request a new code.");
    case CodeCheck::Wrong:
    case CodeCheck::NoCode:
        store.rateRecord(wrongCodes, ask.client, now);
        ++counts.signInsWrong;
        return fail(401, "The code is not valid.");
    }
    ++counts.signInsOk;
    const auto key = hex(randomBytes(32));
    store.putDevice(email, computer, sha256Hex(key), clock.nowMs());
    hub.keysChanged(); // the key this one replaced may still be broadcasting
    json::object o;
    o["key"] = key;
    o["email"] = email;
    return ok(o);
}
} // namespace breloportal
