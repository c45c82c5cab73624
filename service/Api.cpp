#include "service/Api.h"

#include "service/ChatRules.h"
#include "service/Crypto.h"
#include "service/Text.h"

#include <boost/json.hpp>

#include <optional>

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
    // This overload reports malformed JSON through ec instead of throwing, which matters because
    // handle catches only DatabaseError. Valid JSON that is not an object, such as an array, is
    // refused as well.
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
    // Asked for a uint16_t, 70000 or 1.5 sets ec, so the caller gets nothing rather than a cut-off
    // number.
    const auto n = v->to_number<T>(ec);
    if (ec)
        return std::nullopt;
    return n;
}

std::string field(const json::object& o, const char* key)
{
    // A value of another type reads like a missing one: a code sent as the number 12345678 instead
    // of a string comes out empty.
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
    // "Bearer " has seven characters, so eight is the shortest header that still carries a key.
    // The scheme may be in any case: "bearer abc" gives "abc".
    if (t.size() < 8 || lower(t.substr(0, 7)) != "bearer ")
        return {};
    return trim(t.substr(7));
}

Api::Api(Store& s, Clock& c, RoomHub& h, Mailer* m, PageFiles& p, Post po, ApiOptions o)
    : store(s), clock(c), hub(h), mailer(m), page(p), post(std::move(po)), options(std::move(o))
{
}

void Api::maintain()
{
    const auto now = clock.nowMs();
    codes.prune(now);
    codeRequests.prune(now);
    store.pruneChat(now - chatKeepMs);
}

std::string Api::accountOf(const HttpAsk& ask)
{
    const auto key = bearerKey(ask.authorization);
    if (key.empty())
        return {};
    return store.accountOfKey(sha256Hex(key)).value_or(std::string());
}

void Api::handle(const HttpAsk& ask, Reply reply)
{
    auto path = ask.target.substr(0, ask.target.find('?'));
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
    const bool isPost = ask.method == "POST";
    const bool get = ask.method == "GET";
    const std::string rooms = "/api/brelo/rooms/";
    if (isPost && path == "/api/brelo/login/request")
        return loginRequest(ask, reply);
    if (isPost && path == "/api/brelo/login/verify")
        return reply(loginVerify(ask));
    if (get && path == "/api/brelo/projects")
        return reply(projects(ask));
    if (isPost && path == "/api/brelo/rooms")
        return reply(createRoom(ask));
    if (isPost && path.starts_with(rooms))
    {
        const auto rest = path.substr(rooms.size());
        const auto slash = rest.find('/');
        if (slash != std::string::npos)
            return reply(roomAction(ask, rest.substr(0, slash), rest.substr(slash + 1)));
    }
    if (get && path.starts_with("/l/") && isRoomId(path.substr(3)))
    {
        if (!store.room(path.substr(3)))
            return reply(HttpReply{404, "<!doctype html><title>No such room</title><p>No such room.</p>",
                                   "text/html; charset=utf-8"});
        if (auto f = page.get("listen.html"))
            return reply(HttpReply{200, std::move(f->body), f->mime});
    }
    if (get && path.starts_with("/listen/"))
    {
        if (auto f = page.get(path.substr(8)))
            return reply(HttpReply{200, std::move(f->body), f->mime});
    }
    if (path.starts_with("/dev/") && options.dev && ask.loopback)
        return reply(dev(ask, path));
    reply(fail(404, "Not found."));
}

void Api::loginRequest(const HttpAsk& ask, Reply& reply)
{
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
    if (!codeRequests.allow(email, now))
        return reply(fail(429, "Too many codes requested. Try again later."));
    const auto code = newSignInCode();
    codes.issue(email, code, now);
    if (outboxRoute)
    {
        outbox.emplace_back(email, code);
        return reply(HttpReply{200, "{}"});
    }
    // The answer waits for the mail server, so a failed delivery is never reported as sent.
    mailer->sendCode(email, code,
                     [poster = post, reply = std::move(reply)](bool delivered) mutable
                     {
                         poster(
                             [reply = std::move(reply), delivered] {
                                 reply(delivered
                                           ? HttpReply{200, "{}"}
                                           : fail(502, "The code could not be mailed. Try again later."));
                             });
                     });
}

HttpReply Api::loginVerify(const HttpAsk& ask)
{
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
    switch (codes.check(email, isDigits(code, 8) ? code : std::string("-"), clock.nowMs()))
    {
    case CodeBook::Check::Accepted:
        break;
    case CodeBook::Check::Locked:
        return fail(429, "Too many wrong codes. Request a new code.");
    case CodeBook::Check::Expired:
        return fail(401, "The code has expired. Request a new code.");
    case CodeBook::Check::Wrong:
    case CodeBook::Check::NoCode:
        return fail(401, "The code is not valid.");
    }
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
    // The plugin uses this request as its account check and signs the computer out on a 401. That
    // status must therefore stay limited to a missing or unknown key; a database error leaves as a
    // 503 through handle.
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
    if (!options.dev && !store.mayBroadcast(email))
        return fail(403, "This account may not broadcast.");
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
    // An id of the wrong form is treated like an unknown one, without asking the store.
    const auto room = isRoomId(id) ? store.room(id) : std::nullopt;
    if (!room)
        return fail(404, "No such broadcast.");
    if (room->email != email)
        return fail(403, "This broadcast belongs to another account.");
    if (action == "end")
    {
        // Ending a room twice is answered with 200 both times, so a client may repeat the request;
        // the first end time stays and the hub is not told again.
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
    // Written before the hub is told, as the hub receives only the id and not the new name.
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
