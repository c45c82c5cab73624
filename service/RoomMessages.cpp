/*
 * Turns the JSON texts of the sockets into typed values and typed values into JSON, keeping no
 * state. parseInbound sorts a text into one Inbound alternative and answers std::monostate for
 * whatever it cannot use, so malformed JSON does not reach the caller as an exception. The
 * builders each return one finished text. chatJson and historyJson share chatObject, so a line has
 * the same shape live and in the history.
 */
#include "service/RoomMessages.h"

#include "service/Text.h"

#include <boost/json.hpp>

namespace breloportal
{
namespace json = boost::json;

namespace
{
json::object chatObject(const ChatLine& line)
{
    json::object o;
    o["type"] = "chat";
    o["name"] = line.name;
    o["text"] = line.text;
    o["staff"] = line.staff;
    // The key is written either way: a line without a slot carries null instead of lacking it.
    if (line.slot)
        o["slot"] = *line.slot;
    else
        o["slot"] = nullptr;
    o["id"] = line.id;
    o["at"] = line.atMs;
    return o;
}

// A lacking key and a value of another type both give an empty string; parseInbound looks at
// "text" itself, where that difference counts.
std::string stringOf(const json::object& o, const char* key)
{
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<Hello> readHello(const json::object& o)
{
    const auto* sr = o.if_contains("sr");
    const auto* ch = o.if_contains("ch");
    const auto track = stringOf(o, "track");
    if (!sr || !ch || !(track == "flac" || track == "opus"))
        return std::nullopt;
    std::error_code ec;
    // to_number also accepts a double that holds a whole number: 48000 and 48000.0 pass, 44100.5
    // sets ec. The bound maxFlacRate applies to an Opus hello as well.
    const auto rate = sr->to_number<std::int64_t>(ec);
    if (ec || rate < 0 || rate > maxFlacRate)
        return std::nullopt;
    const auto channels = ch->to_number<std::int64_t>(ec);
    if (ec || channels != 2)
        return std::nullopt;
    return Hello{static_cast<std::uint32_t>(rate), track == "opus" ? FrameTrack::Opus : FrameTrack::Flac,
                 cutUtf8(stringOf(o, "plugin"), maxPluginBytes)};
}
} // namespace

Inbound parseInbound(const std::string& text)
{
    std::error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object())
        return std::monostate{};
    const auto& o = value.get_object();
    // The key alone marks a hello and is tested before "type": a text with both is read as a
    // hello, and a bad hello is dropped, not tried as chat.
    if (o.contains("hello"))
    {
        if (auto h = readHello(o))
            return *h;
        return std::monostate{};
    }
    const auto type = stringOf(o, "type");
    if (type == "chat")
    {
        const auto* t = o.if_contains("text");
        if (!t || !t->is_string())
            return std::monostate{};
        return ChatText{stringOf(o, "name"), std::string(t->get_string())};
    }
    if (type == "track")
    {
        const auto track = stringOf(o, "track");
        if (track == "flac")
            return TrackPick{TrackChoice::Flac};
        if (track == "opus")
            return TrackPick{TrackChoice::Opus};
        if (track == "follow")
            return TrackPick{TrackChoice::Follow};
    }
    return std::monostate{};
}

std::string listenersJson(int n, int flac, int opus)
{
    json::object o;
    o["type"] = "listeners";
    o["n"] = n;
    o["flac"] = flac;
    o["opus"] = opus;
    return json::serialize(o);
}

std::string chatJson(const ChatLine& line)
{
    return json::serialize(chatObject(line));
}

std::string historyJson(const std::vector<ChatLine>& items, bool open)
{
    json::array arr;
    arr.reserve(items.size());
    for (const auto& line : items)
        arr.push_back(chatObject(line));
    json::object o;
    o["type"] = "history";
    o["items"] = std::move(arr);
    o["open"] = open;
    return json::serialize(o);
}

std::string endedJson()
{
    return R"({"type":"ended"})";
}

std::string helloJson(const Hello& hello)
{
    json::object o;
    o["hello"] = 1;
    o["sr"] = hello.sampleRate;
    o["ch"] = 2;
    o["track"] = hello.track == FrameTrack::Opus ? "opus" : "flac";
    o["plugin"] = hello.plugin;
    return json::serialize(o);
}
} // namespace breloportal
