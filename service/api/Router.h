#pragma once
// The API's routes as a table: a method, an exact path or a prefix, and the handler. The first route
// that matches and answers wins; a handler that declines (returns false) lets the next one try, so a
// missing page file or a path that only looks like a room falls through to the 404 as before.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace breloportal
{
template <class Ask, class Reply> class Router
{
public:
    enum class Match
    {
        Exact,
        Prefix
    };
    // path is the request's path without its query; reply is the answer's sink.
    using Handler = std::function<bool(const Ask& ask, const std::string& path, Reply& reply)>;

    // An empty method matches every method.
    void add(std::string method, Match match, std::string path, Handler handler)
    {
        routes.push_back(Route{std::move(method), match, std::move(path), std::move(handler)});
    }

    // Whether a route answered.
    bool dispatch(const Ask& ask, std::string_view method, const std::string& path, Reply& reply) const
    {
        for (const auto& r : routes)
            if (matches(r, method, path) && r.handler(ask, path, reply))
                return true;
        return false;
    }

private:
    struct Route
    {
        std::string method;
        Match match;
        std::string path;
        Handler handler;
    };
    static bool matches(const Route& r, std::string_view method, const std::string& path)
    {
        if (!r.method.empty() && r.method != method)
            return false;
        return r.match == Match::Exact ? path == r.path : path.starts_with(r.path);
    }
    std::vector<Route> routes;
};
} // namespace breloportal
