// The table of routes: which path and method go to which part of the API, and the page's files.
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

// Registers one handler for each path. A handler returns true once it has taken charge of the
// reply and false when it has sent nothing, which lets route fall back to its JSON 404. Returning
// false after replying would answer the request twice.
void Api::addRoutes()
{
    using M = Routes::Match;
    // Captured by copy in the handlers, since they outlive this function.
    const auto answer = [](HttpReply r, Reply& reply)
    {
        reply(std::move(r));
        return true;
    };
    routes.add("POST", M::Exact, "/api/brelo/login/request",
               [this](const HttpAsk& ask, const std::string&, Reply& reply)
               {
                   // Gets the reply itself instead of returning one, because the answer may come
                   // only after the mail has been handed over. True here means taken on, not yet
                   // answered.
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
                   // Splits at the first slash: "/api/brelo/rooms/abc/end" leaves "abc/end", so
                   // the id is "abc" and the action "end". A path with no slash after the id is
                   // not a room action.
                   const auto rest = path.substr(std::string_view("/api/brelo/rooms/").size());
                   const auto slash = rest.find('/');
                   if (slash == std::string::npos)
                       return false;
                   return answer(roomAction(ask, rest.substr(0, slash), rest.substr(slash + 1)), reply);
               });
    routes.add("GET", M::Prefix, "/l/",
               [this, answer](const HttpAsk&, const std::string& path, Reply& reply)
               {
                   // Checked before the lookup, so a malformed id costs no read of the store.
                   if (!isRoomId(path.substr(3)))
                       return false;
                   const bool known = pageRoomExists(path.substr(3));
                   // Both pages come from the page files, but an unknown room is sent with status
                   // 404 although it has a page to show.
                   if (auto f = page.get(known ? "listen.html" : "missing.html"))
                       return answer(HttpReply{known ? 200u : 404u, std::move(f->body), f->mime, 0,
                                               PageFiles::securityPolicy(options.publicUrl)},
                                     reply);
                   // The room exists but its page file could not be had. Saying "No such room"
                   // would be false, so the general 404 answers instead.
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
                   // Without the file the right side is not evaluated, so nothing is sent and the
                   // handler returns false.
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
                   // Drops the eight characters of "/listen/", so "/listen/app.js" asks for
                   // "app.js".
                   auto f = page.get(path.substr(8));
                   return f && answer(HttpReply{200, std::move(f->body), f->mime}, reply);
               });
    routes.add(
        "GET", M::Exact, "/healthz",
        [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
        {
            // Refused before the store is asked, so other clients learn nothing of its state.
            if (!ask.operatorClient)
                return answer(fail(403, "Forbidden."), reply);
            if (store.healthy())
                return answer(HttpReply{200, "ok\n", "text/plain; charset=utf-8"}, reply);
            // Still in service for listeners of live rooms: the front door keeps this process.
            if (hub.admitsWithoutStore())
                return answer(HttpReply{200, "degraded: database unavailable\n", "text/plain; charset=utf-8"},
                              reply);
            // Reached only when the store is down and the hub cannot admit listeners without it.
            return answer(HttpReply{503, "database unavailable\n", "text/plain; charset=utf-8"}, reply);
        });
    routes.add("GET", M::Exact, "/metrics",
               [this, answer](const HttpAsk& ask, const std::string&, Reply& reply)
               {
                   if (!ask.operatorClient)
                       return answer(fail(403, "Forbidden."), reply);
                   // The figures are gathered anew for each request, in the Prometheus text format
                   // that the content type names.
                   return answer(HttpReply{200, renderExposition(portalFamilies(figures())),
                                           "text/plain; version=0.0.4; charset=utf-8"},
                                 reply);
               });
    // The method is left empty because dev tells GET from POST itself. The order of the conditions
    // matters: dev runs only in development mode and for a loopback client, and otherwise the path
    // looks like one that does not exist.
    routes.add("", M::Prefix, "/dev/",
               [this, answer](const HttpAsk& ask, const std::string& path, Reply& reply)
               { return options.dev && ask.loopback && answer(dev(ask, path), reply); });
}

// Asks the store first and turns to the hub only when the store fails, so a room that the store
// reports as absent is not looked up elsewhere.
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
        // Passed on to handle, which answers 503 with a time to retry. Returning false would tell
        // a listener that the room does not exist when that is merely unknown.
        throw;
    }
}
} // namespace breloportal
