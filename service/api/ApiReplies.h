#pragma once
// What the API's parts share: JSON bodies read and answered, the limits on names, and the answers'
// shapes. Only the API's own sources include this.
#include "service/api/Api.h"
#include "service/core/Text.h"

#include <boost/json.hpp>
#include <cctype>
#include <optional>
#include <string>

namespace breloportal::apireplies
{
namespace json = boost::json;

inline constexpr std::size_t maxRoomNameChars = 80;
inline constexpr std::size_t maxComputerNameChars = 80;
inline constexpr std::size_t maxSeenRequests = 1000;

inline HttpReply ok(const json::object& o)
{
    return HttpReply{200, json::serialize(o)};
}
inline HttpReply fail(unsigned status, const std::string& message)
{
    return HttpReply{status, messageJson(message)};
}

inline std::optional<json::object> parseObject(const std::string& body)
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

inline std::string field(const json::object& o, const char* key)
{
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

inline bool isDigits(const std::string& s, std::size_t n)
{
    if (s.size() != n)
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

inline bool isJson(const std::string& contentType)
{
    const auto type = lower(trim(contentType.substr(0, contentType.find(';'))));
    return type == "application/json";
}
} // namespace breloportal::apireplies
