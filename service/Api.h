#pragma once
// The portal's JSON API, the listening page's files and the development endpoints, without sockets:
// the server hands each request in and writes whatever reply comes back (maybe later, after mailing).
#include "service/Clock.h"
#include "service/CodeBook.h"
#include "service/Mailer.h"
#include "service/PageFiles.h"
#include "service/RateLimiter.h"
#include "service/RoomHub.h"
#include "service/Store.h"

#include <deque>
#include <functional>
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
};

struct HttpReply
{
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
};

struct ApiOptions
{
    bool dev = false;
    std::string publicUrl; // origin of listening links, without a trailing slash
};

class Api
{
public:
    using Reply = std::function<void(HttpReply)>;
    // Runs a function on the I/O thread (the mailer answers from its own thread).
    using Post = std::function<void(std::function<void()>)>;

    Api(Store& store, Clock& clock, RoomHub& hub, Mailer* mailer, PageFiles& page, Post post,
        ApiOptions options);

    void handle(const HttpAsk& ask, Reply reply);
    void setPublicUrl(std::string url) { options.publicUrl = std::move(url); }
    // Drops expired codes and rate windows and chat older than an hour.
    void maintain();

    static constexpr std::size_t codeRequestsPerWindow = 5;
    static constexpr std::int64_t codeRequestWindowMs = 10 * 60 * 1000;

private:
    void loginRequest(const HttpAsk& ask, Reply& reply);
    HttpReply loginVerify(const HttpAsk& ask);
    HttpReply projects(const HttpAsk& ask);
    HttpReply createRoom(const HttpAsk& ask);
    HttpReply roomAction(const HttpAsk& ask, const std::string& id, const std::string& action);
    HttpReply dev(const HttpAsk& ask, const std::string& path);
    // The account of the bearer key, or empty.
    std::string accountOf(const HttpAsk& ask);

    Store& store;
    Clock& clock;
    RoomHub& hub;
    Mailer* mailer;
    PageFiles& page;
    Post post;
    ApiOptions options;
    CodeBook codes;
    RateLimiter codeRequests{codeRequestsPerWindow, codeRequestWindowMs};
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
