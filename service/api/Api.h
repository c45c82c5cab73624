#pragma once
// The portal's JSON API, the listening page's files and the development endpoints, without sockets:
// the server hands each request in and writes whatever reply comes back (maybe later, after mailing).
#include "service/api/Mailer.h"
#include "service/api/PageFiles.h"
#include "service/api/Router.h"
#include "service/core/Clock.h"
#include "service/core/DatabaseFailures.h"
#include "service/core/Log.h"
#include "service/core/Metrics.h"
#include "service/core/RateLimiter.h"
#include "service/rooms/RoomHub.h"
#include "service/store/Store.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace breloportal
{
struct HttpAsk
{
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
    bool loopback = false;
    std::string contentType;
    std::string client;          // the client's address, the key of per-client limits
    bool operatorClient = false; // may read /metrics and /healthz
    std::string accept;          // the Accept header: a browser asking for a page gets one
};

struct HttpReply
{
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
    unsigned retryAfterSeconds = 0;  // sent as Retry-After when not 0
    std::string securityPolicy = {}; // sent as Content-Security-Policy when not empty
};

// How many requests of each kind are allowed; a refused request is answered 429 with Retry-After.
struct ApiLimits
{
    std::size_t codesPerAddress = 5;      // per address and client, in 10 minutes
    std::size_t codesPerAccount = 20;     // per address from every client, in an hour
    std::size_t codesPerClient = 10;      // per client address, in a minute
    std::size_t codesTotal = 60;          // in a minute
    std::size_t wrongCodesPerClient = 10; // per client address, in 10 minutes
    std::size_t roomsPerAccount = 30;     // in an hour
};

struct Retention
{
    std::int64_t roomIdleHours = 12;  // a room whose studio has been gone this long ends
    std::int64_t purgeDays = 30;      // ended rooms and their chat are deleted after this
    std::int64_t keyUnusedDays = 400; // a device key unused this long stops working
};

struct ApiOptions
{
    bool dev = false;
    std::string publicUrl; // origin of listening links, without a trailing slash
    ApiLimits limits;
    Retention retention;
    double startTimeSeconds = 0;
    std::string codeKey; // the secret pending codes are stored under (sealCode)
};

class Api
{
public:
    using Reply = std::function<void(HttpReply)>;
    // Runs a function on the I/O thread (the mailer answers from its own thread).
    using Post = std::function<void(std::function<void()>)>;

    Api(Store& store, Clock& clock, Rooms& hub, Mailer* mailer, PageFiles& page, Post post,
        ApiOptions options, Log& log);

    void handle(const HttpAsk& ask, Reply reply);
    void setPublicUrl(std::string url) { options.publicUrl = std::move(url); }
    // Drops expired codes and rate windows and chat older than an hour, ends abandoned rooms, purges
    // old ones and retires unused keys. A database failure is logged and tried again next time.
    void maintain();
    PortalFigures figures() const;
    // Where every part of the process reports a store failure it caught (the front door's handshakes too).
    DatabaseFailures& databaseFailures() { return database; }

private:
    // Whether /l/<id> names a room, also while the store is away for a room known to be live.
    bool pageRoomExists(const std::string& roomId);
    void loginRequest(const HttpAsk& ask, Reply& reply);
    HttpReply loginVerify(const HttpAsk& ask);
    HttpReply projects(const HttpAsk& ask);
    HttpReply createRoom(const HttpAsk& ask);
    HttpReply roomAction(const HttpAsk& ask, const std::string& id, const std::string& action);
    HttpReply dev(const HttpAsk& ask, const std::string& path);
    void route(const HttpAsk& ask, const std::string& path, Reply& reply);
    void addRoutes();
    HttpReply databaseFailed(const std::exception& e, const std::string& step);
    // 429 with Retry-After, counted under the limit's name; nothing when the request is allowed.
    std::optional<HttpReply> limited(const RateWindow& window, const std::string& key);
    void maintainStore(std::int64_t now);
    // The account of the bearer key, or empty.
    std::string accountOf(const HttpAsk& ask);

    Store& store;
    Clock& clock;
    Rooms& hub;
    Mailer* mailer;
    PageFiles& page;
    Post post;
    ApiOptions options;
    Log& log;
    DatabaseFailures database{log};
    using Routes = Router<HttpAsk, Reply>;
    Routes routes; // filled once by the constructor
    // Pending codes and the rate windows live in the store, shared by every api process.
    static constexpr std::int64_t minuteMs = 60 * 1000;
    RateWindow codesPerAddress{"code_per_address", options.limits.codesPerAddress, 10 * minuteMs};
    RateWindow codesPerAccount{"code_per_account", options.limits.codesPerAccount, 60 * minuteMs};
    RateWindow codesPerClient{"code_per_client", options.limits.codesPerClient, minuteMs};
    RateWindow codesTotal{"code_total", options.limits.codesTotal, minuteMs};
    RateWindow wrongCodes{"wrong_code_per_client", options.limits.wrongCodesPerClient, 10 * minuteMs};
    RateWindow roomsPerAccount{"rooms_per_account", options.limits.roomsPerAccount, 60 * minuteMs};
    struct Counts
    {
        std::uint64_t codesSent = 0, codesLimited = 0, signInsOk = 0, signInsWrong = 0;
        std::map<std::string, std::uint64_t> refusals; // by limit name
    };
    Counts counts;
    std::vector<std::pair<std::string, std::string>> outbox; // development mode only: {to, code}
    struct Seen
    {
        std::string method, path;
        unsigned status = 0;
    };
    std::deque<Seen> seen; // development mode only: the newest API requests and their answers
};

// The key of "Authorization: Bearer <key>", or empty.
std::string bearerKey(const std::string& authorization);
std::string messageJson(const std::string& message);
} // namespace breloportal
