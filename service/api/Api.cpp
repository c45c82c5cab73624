#include "service/api/Api.h"

#include "service/core/Crypto.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace breloportal
{
namespace json = boost::json;

namespace
{
constexpr std::size_t maxRoomNameChars = 80;
constexpr std::size_t maxComputerNameChars = 80;
constexpr std::size_t maxSeenRequests = 1000;

HttpReply ok(const json::object& o)
{
    return HttpReply{200, json::serialize(o)};
}
HttpReply fail(unsigned status, const std::string& message)
{
    return HttpReply{status, messageJson(message)};
}

std::optional<json::object> parseObject(const std::string& body)
{
    std::error_code ec;
    auto v = json::parse(body, ec);
    if (ec || !v.is_object())
        return std::nullopt;
    return std::move(v.get_object());
}

// A number of the body that fits T exactly, or nothing.
template <typename T> std::optional<T> numberField(const std::optional<json::object>& body, const char* key)
{
    const auto* v = body ? body->if_contains(key) : nullptr;
    if (!v)
        return std::nullopt;
    std::error_code ec;
    const auto n = v->to_number<T>(ec);
    if (ec)
        return std::nullopt;
    return n;
}

std::string field(const json::object& o, const char* key)
{
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool isDigits(const std::string& s, std::size_t n)
{
    if (s.size() != n)
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}
} // namespace

std::string messageJson(const std::string& message)
{
    json::object o;
    o["message"] = message;
    return json::serialize(o);
}

std::string bearerKey(const std::string& authorization)
{
    const auto t = trim(authorization);
    if (t.size() < 8 || lower(t.substr(0, 7)) != "bearer ")
        return {};
    return trim(t.substr(7));
}

Api::Api(Store& s, Clock& c, Rooms& h, Mailer* m, PageFiles& p, Post po, ApiOptions o, Log& l)
    : store(s), clock(c), hub(h), mailer(m), page(p), post(std::move(po)), options(std::move(o)), log(l)
{
    addRoutes();
}

void Api::maintain()
{
    const auto now = clock.nowMs();
    try
    {
        maintainStore(now);
    }
    catch (const DatabaseError& e)
    {
        database.failed("maintenance", e);
    }
}

void Api::maintainStore(std::int64_t now)
{
    constexpr std::int64_t hourMs = 60 * minuteMs, dayMs = 24 * hourMs;
    store.pruneCodes(now);
    for (const auto* window :
         {&codesPerAddress, &codesPerAccount, &codesPerClient, &codesTotal, &wrongCodes, &roomsPerAccount})
        store.ratePrune(*window, now);
    store.pruneChat(now - chatKeepMs);
    store.setKeyCutoff(now - options.retention.keyUnusedDays * dayMs);
    // A room with its studio attached is seen now; one whose studio has been gone too long ends.
    for (const auto& room : store.openRooms())
    {
        if (hub.hasStudio(room.id))
            store.roomSeen(room.id, now);
        else if (now - std::max(room.createdMs, room.seenMs) >= options.retention.roomIdleHours * hourMs)
        {
            store.endRoom(room.id, now);
            hub.endRoom(room.id);
            log.info("room " + room.id + " ended: its studio has been gone for " +
                     std::to_string(options.retention.roomIdleHours) + " h");
        }
    }
    if (const auto purged = store.purgeEndedRooms(now - options.retention.purgeDays * dayMs); purged > 0)
        log.info("purged " + std::to_string(purged) + " ended rooms and their chat");
}

PortalFigures Api::figures() const
{
    PortalFigures f;
    f.startTimeSeconds = options.startTimeSeconds;
    f.codeRequestsSent = counts.codesSent;
    f.codeRequestsLimited = counts.codesLimited;
    f.signInsOk = counts.signInsOk;
    f.signInsWrongCode = counts.signInsWrong;
    f.databaseErrors = database.count();
    for (const char* name : {"code_per_address", "code_per_account", "code_per_client", "code_total",
                             "wrong_code_per_client", "wrong_code", "rooms_per_account"})
    {
        const auto it = counts.refusals.find(name);
        f.limitRefusals.emplace_back(name, it == counts.refusals.end() ? 0 : it->second);
    }
    if (mailer)
    {
        const auto m = mailer->stats();
        f.mailQueueLength = m.queued;
        f.mailFailures = m.failed;
        f.codeRequestsFailed = m.failed;
    }
    hub.fillFigures(f);
    return f;
}

std::optional<HttpReply> Api::limited(const RateWindow& window, const std::string& key)
{
    const auto wait = store.rateWaitMs(window, key, clock.nowMs());
    if (wait <= 0)
        return std::nullopt;
    ++counts.refusals[window.name];
    auto reply = fail(429, "Too many tries. Wait a few minutes.");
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
    const auto hash = sha256Hex(key);
    auto email = store.accountOfKey(hash).value_or(std::string());
    if (!email.empty())
        store.keyUsed(hash, clock.nowMs());
    return email;
}

void Api::handle(const HttpAsk& ask, Reply reply)
{
    const auto path = ask.target.substr(0, ask.target.find('?'));
    // A locked or full database fails this one request; the service and its streams go on.
    auto answered = std::make_shared<bool>(false);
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
    if (!routes.dispatch(ask, ask.method, path, reply))
        reply(fail(404, "Not found."));
}

void Api::addRoutes()
{
    using M = Routes::Match;
    const auto answer = [](HttpReply r, Reply& reply)
    {
        reply(std::move(r));
        return true;
    };
    routes.add("POST", M::Exact, "/api/brelo/login/request",
               [this](const HttpAsk& ask, const std::string&, Reply& reply)
               {
                   loginRequest(ask, reply);
                   return true;
               });
    routes.add("POST", M::Exact, "/api/brelo/login/verify",
               [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
               { return answer(loginVerify(ask), reply); });
    routes.add("GET", M::Exact, "/api/brelo/projects",
               [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
               { return answer(projects(ask), reply); });
    routes.add("POST", M::Exact, "/api/brelo/rooms",
               [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
               { return answer(createRoom(ask), reply); });
    routes.add("POST", M::Prefix, "/api/brelo/rooms/",
               [this, answer](const HttpAsk& ask, const std::string& path, Reply& reply)
               {
                   const auto rest = path.substr(std::string_view("/api/brelo/rooms/").size());
                   const auto slash = rest.find('/');
                   if (slash == std::string::npos)
                       return false;
                   return answer(roomAction(ask, rest.substr(0, slash), rest.substr(slash + 1)), reply);
               });
    routes.add("GET", M::Prefix, "/l/",
               [this, answer](const HttpAsk&, const std::string& path, Reply& reply)
               {
                   if (!isRoomId(path.substr(3)))
                       return false;
                   const bool known = pageRoomExists(path.substr(3));
                   if (auto f = page.get(known ? "listen.html" : "missing.html"))
                       return answer(HttpReply{known ? 200u : 404u, std::move(f->body), f->mime, 0,
                                               PageFiles::securityPolicy(options.publicUrl)},
                                     reply);
                   if (known)
                       return false;
                   return answer(HttpReply{404,
                                           "<!doctype html><title>No such room</title><p>No such room.</p>",
                                           "text/html; charset=utf-8"},
                                 reply);
               });
    routes.add("GET", M::Exact, "/favicon.ico",
               [this, answer](const HttpAsk&, const std::string&, Reply& reply)
               {
                   auto f = page.get("icon.svg");
                   return f && answer(HttpReply{200, std::move(f->body), f->mime}, reply);
               });
    // A browser opening the portal's address gets a page saying what it is; API clients keep JSON.
    routes.add("GET", M::Exact, "/",
               [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
               {
                   if (ask.accept.find("text/html") == std::string::npos)
                       return false;
                   auto f = page.get("portal.html");
                   return f && answer(HttpReply{200, std::move(f->body), f->mime, 0,
                                                PageFiles::securityPolicy(options.publicUrl)},
                                      reply);
               });
    routes.add("GET", M::Prefix, "/listen/",
               [this, answer](const HttpAsk&, const std::string& path, Reply& reply)
               {
                   auto f = page.get(path.substr(8));
                   return f && answer(HttpReply{200, std::move(f->body), f->mime}, reply);
               });
    routes.add(
        "GET", M::Exact, "/healthz",
        [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
        {
            if (!ask.operatorClient)
                return answer(fail(403, "Forbidden."), reply);
            if (store.healthy())
                return answer(HttpReply{200, "ok\n", "text/plain; charset=utf-8"}, reply);
            // Still in service for listeners of live rooms: the front door keeps this process.
            if (hub.admitsWithoutStore())
                return answer(HttpReply{200, "degraded: database unavailable\n", "text/plain; charset=utf-8"},
                              reply);
            return answer(HttpReply{503, "database unavailable\n", "text/plain; charset=utf-8"}, reply);
        });
    routes.add("GET", M::Exact, "/metrics",
               [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
               {
                   if (!ask.operatorClient)
                       return answer(fail(403, "Forbidden."), reply);
                   return answer(HttpReply{200, renderExposition(portalFamilies(figures())),
                                           "text/plain; version=0.0.4; charset=utf-8"},
                                 reply);
               });
    routes.add("", M::Prefix, "/dev/",
               [this, answer](const HttpAsk& ask, const std::string& path, Reply& reply)
               { return options.dev && ask.loopback && answer(dev(ask, path), reply); });
}

namespace
{
bool isJson(const std::string& contentType)
{
    const auto type = lower(trim(contentType.substr(0, contentType.find(';'))));
    return type == "application/json";
}
} // namespace

bool Api::pageRoomExists(const std::string& roomId)
{
    try
    {
        return store.room(roomId).has_value();
    }
    catch (const DatabaseError&)
    {
        // The store is away: an edge that knows the room to be live still serves its page.
        if (hub.listenRefusal(roomId) == 0)
            return true;
        throw;
    }
}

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

HttpReply Api::projects(const HttpAsk& ask)
{
    const auto email = accountOf(ask);
    if (email.empty())
        return fail(401, "Sign in again.");
    json::object o;
    o["email"] = email;
    return ok(o);
}

HttpReply Api::createRoom(const HttpAsk& ask)
{
    const auto email = accountOf(ask);
    if (email.empty())
        return fail(401, "Sign in again.");
    const auto body = parseObject(ask.body);
    if (!body)
        return fail(400, "The request is not valid JSON.");
    const auto name = cleanName(field(*body, "name"), maxRoomNameChars);
    if (name.empty())
        return fail(400, "Give the broadcast a name of 1 to 80 characters.");
    // An operator's deny holds in development mode too, where every other account may broadcast.
    if (store.denied(email) || (!options.dev && !store.mayBroadcast(email)))
        return fail(403, "This account may not broadcast.");
    if (auto refusal = limited(roomsPerAccount, email))
        return std::move(*refusal);
    store.rateRecord(roomsPerAccount, email, clock.nowMs());
    RoomRecord room{hex(randomBytes(8)), email, name, clock.nowMs(), 0};
    store.addRoom(room);
    json::object o;
    o["id"] = room.id;
    o["url"] = options.publicUrl + "/l/" + room.id;
    return ok(o);
}

HttpReply Api::roomAction(const HttpAsk& ask, const std::string& id, const std::string& action)
{
    if (action != "end" && action != "name")
        return fail(404, "Not found.");
    const auto email = accountOf(ask);
    if (email.empty())
        return fail(401, "Sign in again.");
    const auto room = isRoomId(id) ? store.room(id) : std::nullopt;
    if (!room)
        return fail(404, "No such broadcast.");
    if (room->email != email)
        return fail(403, "This broadcast belongs to another account.");
    if (action == "end")
    {
        if (room->endedMs == 0)
        {
            store.endRoom(id, clock.nowMs());
            hub.endRoom(id);
        }
        return HttpReply{200, "{}"};
    }
    const auto body = parseObject(ask.body);
    if (!body)
        return fail(400, "The request is not valid JSON.");
    const auto name = cleanName(field(*body, "name"), maxRoomNameChars);
    if (name.empty())
        return fail(400, "Give the broadcast a name of 1 to 80 characters.");
    if (room->endedMs != 0)
        return fail(410, "This broadcast has ended.");
    store.renameRoom(id, name);
    hub.renamed(id);
    return HttpReply{200, "{}"};
}

HttpReply Api::dev(const HttpAsk& ask, const std::string& path)
{
    if (ask.method == "GET" && path == "/dev/outbox")
    {
        json::array arr;
        for (const auto& [to, code] : outbox)
            arr.push_back(json::object{{"to", to}, {"code", code}});
        return HttpReply{200, json::serialize(arr)};
    }
    if (ask.method == "POST" && path == "/dev/clock")
    {
        const auto ms = numberField<std::int64_t>(parseObject(ask.body), "advanceMs");
        if (!ms || *ms < 0)
            return fail(400, "Give advanceMs, a number of milliseconds.");
        clock.advance(*ms);
        // Time-based rules (abandoned rooms, unused keys) apply at once, as the next maintenance would.
        maintain();
        json::object o;
        o["offsetMs"] = clock.offset();
        return ok(o);
    }
    if (ask.method == "GET" && path == "/dev/requests")
    {
        json::array arr;
        for (const auto& r : seen)
            arr.push_back(json::object{{"method", r.method}, {"path", r.path}, {"status", r.status}});
        return HttpReply{200, json::serialize(arr)};
    }
    if (ask.method == "POST" && path == "/dev/ingest/close")
    {
        const auto body = parseObject(ask.body);
        const auto value = numberField<std::uint16_t>(body, "code").value_or(0);
        // Only codes an endpoint may send in a close frame.
        const bool sendable = (value >= 1000 && value <= 1003) || (value >= 1007 && value <= 1014) ||
                              (value >= 3000 && value <= 4999);
        if (!sendable)
            return fail(400, "Give room and code, a WebSocket close code.");
        // A close frame has room for 123 bytes of reason.
        const auto reason = field(*body, "reason").substr(0, 123);
        if (!hub.closeStudio(field(*body, "room"), value, reason))
            return fail(404, "No studio is connected to that room.");
        return HttpReply{200, "{}"};
    }
    return fail(404, "Not found.");
}
} // namespace breloportal
