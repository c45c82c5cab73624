// The development endpoints (--dev, loopback only): the outbox, the request log, closing a studio.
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
