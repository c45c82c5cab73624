// The figures /metrics exports.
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

// Gathers one reading of the service's numbers: the Api's own counters and the database error
// count, then the mail figures if a mailer exists, and last what the hub fills into the same
// struct.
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
        // A limit that has refused nobody may have no entry; it is exported as 0, so the seven
        // names appear in every reading.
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
} // namespace breloportal
