// The API as a whole: requests in, answers out, the one reply for a store failure, rate windows.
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

std::string messageJson(const std::string& message)
{
    json::object o;
    o["message"] = message;
    return json::serialize(o);
}

std::string bearerKey(const std::string& authorization)
{
    const auto t = trim(authorization);
    // Eight characters are the seven of "bearer " and at least one of the key. The scheme matches
    // in any case, so "BEARER abc" gives "abc".
    if (t.size() < 8 || lower(t.substr(0, 7)) != "bearer ")
        return {};
    return trim(t.substr(7));
}

Api::Api(Store& s, Clock& c, Rooms& h, Mailer* m, PageFiles& p, Post po, ApiOptions o, Log& l)
    : store(s), clock(c), hub(h), mailer(m), page(p), post(std::move(po)), options(std::move(o)), log(l)
{
    // The handlers capture this, so the object must stay where it was built.
    addRoutes();
}

std::optional<HttpReply> Api::limited(const RateWindow& window, const std::string& key)
{
    const auto wait = store.rateWaitMs(window, key, clock.nowMs());
    if (wait <= 0)
        return std::nullopt;
    ++counts.refusals[window.name];
    auto reply = fail(429, "Too many tries. Wait a few minutes.");
    // Rounded up, so that a client waiting this long does not come back early: 1500 ms gives (1500
    // + 999) / 1000 = 2 seconds.
    reply.retryAfterSeconds = static_cast<unsigned>((wait + 999) / 1000);
    return reply;
}

HttpReply Api::databaseFailed(const std::exception& e, const std::string& step)
{
    database.failed(step, e);
    auto reply = fail(503, "The portal is busy. Try again.");
    reply.retryAfterSeconds = 5;
    return reply;
}

std::string Api::accountOf(const HttpAsk& ask)
{
    const auto key = bearerKey(ask.authorization);
    if (key.empty())
        return {};
    // The store is asked by the key's hash and is not handed the key itself.
    const auto hash = sha256Hex(key);
    auto email = store.accountOfKey(hash).value_or(std::string());
    // Records the use, because a key left unused for too long is retired. An unknown key has
    // nothing to record and looks to the caller like a missing one.
    if (!email.empty())
        store.keyUsed(hash, clock.nowMs());
    return email;
}

void Api::handle(const HttpAsk& ask, Reply reply)
{
    const auto path = ask.target.substr(0, ask.target.find('?'));
    // A locked or full database fails this one request; the service and its streams go on.
    auto answered = std::make_shared<bool>(false);
    // The flag is shared because a reply may be copied and called later, after handle has
    // returned.
    Reply once = [answered, reply = std::move(reply)](HttpReply r)
    {
        *answered = true;
        reply(std::move(r));
    };
    try
    {
        route(ask, path, once);
    }
    catch (const DatabaseError& e)
    {
        // A request is answered once: if the store fails after the reply went out, the failure is
        // only recorded.
        if (!*answered)
            once(databaseFailed(e, ask.method + " " + path));
        else
            databaseFailed(e, ask.method + " " + path);
    }
}

void Api::route(const HttpAsk& ask, const std::string& path, Reply& reply)
{
    if (options.dev && path.starts_with("/api/"))
    {
        // Kept so that tests can see which requests a client made, also those the client ignores.
        reply = [this, method = ask.method, path, reply = std::move(reply)](HttpReply answer)
        {
            seen.push_back(Seen{method, path, answer.status});
            if (seen.size() > maxSeenRequests)
                seen.pop_front();
            reply(std::move(answer));
        };
    }
    // False means that nobody has replied yet, so the request must be answered here.
    if (!routes.dispatch(ask, ask.method, path, reply))
        reply(fail(404, "Not found."));
}
} // namespace breloportal
