/*
 * Turns socket texts into typed messages and typed messages into JSON, keeping no state between
 * calls. Reading goes through parseInbound, which hands an object with the hello marker to
 * readHello and sorts the rest by "type"; what it cannot use comes back as std::monostate, not as
 * an exception. The builders fill a Boost.JSON object and serialize it, which takes care of
 * escaping names and chat.
 */
#include "service/rooms/RoomMessages.h"

#include "link/RoomWords.h"
#include "service/core/Text.h"
#include "stream/StreamFrame.h"

#include <boost/json.hpp>

namespace breloportal
{
namespace json = boost::json;
namespace key = qvbrelo::hello;
namespace words = qvbrelo::words;

namespace
{
// Shared by chatJson and historyJson, so a line looks the same live and in the history.
json::object chatObject(const ChatLine& line)
{
    json::object o;
    o["type"] = words::kChat;
    o["name"] = line.name;
    o["text"] = line.text;
    o["staff"] = line.staff;
    // The key is written either way: a line without a slot carries null.
    if (line.slot)
        o["slot"] = *line.slot;
    else
        o["slot"] = nullptr;
    o["id"] = line.id;
    o["at"] = line.atMs;
    return o;
}

// A missing key and a value of another type both give an empty string, so callers that must tell
// them apart look the value up themselves.
std::string stringOf(const json::object& o, const char* key)
{
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<Hello> readHello(const json::object& o)
{
    const auto* sr = o.if_contains(key::kRate);
    const auto* ch = o.if_contains(key::kChannels);
    const auto track = stringOf(o, key::kTrack);
    if (!sr || !ch || !(track == qvbrelo::kFlacWord || track == qvbrelo::kOpusWord))
        return std::nullopt;
    // With an error code a bad number is reported, not thrown: a string or 44100.5 sets it, while
    // 48000.0 converts exactly.
    std::error_code ec;
    const auto rate = sr->to_number<std::int64_t>(ec);
    // The range is checked while the value is signed and 64 bits wide; cast first, -1 would become
    // 4294967295.
    if (ec || rate < 0 || rate > maxFlacRate)
        return std::nullopt;
    const auto channels = ch->to_number<std::int64_t>(ec);
    if (ec || channels != qvbrelo::kStreamChannels)
        return std::nullopt;
    // The plugin text is optional: when missing it is left empty, and it never causes a refusal.
    return Hello{static_cast<std::uint32_t>(rate),
                 track == qvbrelo::kOpusWord ? FrameTrack::Opus : FrameTrack::Flac,
                 cutUtf8(stringOf(o, key::kPlugin), maxPluginBytes)};
}
} // namespace

Inbound parseInbound(const std::string& text)
{
    std::error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object())
        return std::monostate{};
    const auto& o = value.get_object();
    // The marker is looked at before "type", and its value does not matter. A hello that fails its
    // checks is dropped, not tried as another message.
    if (o.contains(key::kMarker))
    {
        if (auto h = readHello(o))
            return *h;
        return std::monostate{};
    }
    const auto type = stringOf(o, "type");
    if (type == words::kChat)
    {
        // The text must be a string, though it may be empty; a missing name is passed on as an
        // empty one.
        const auto* t = o.if_contains("text");
        if (!t || !t->is_string())
            return std::monostate{};
        return ChatText{stringOf(o, "name"), std::string(t->get_string())};
    }
    if (type == words::kTrack)
    {
        // The same word names the message type and the key holding the pick. An unknown pick falls
        // through to the monostate at the end.
        const auto track = stringOf(o, words::kTrack);
        if (track == qvbrelo::kFlacWord)
            return TrackPick{TrackChoice::Flac};
        if (track == qvbrelo::kOpusWord)
            return TrackPick{TrackChoice::Opus};
        if (track == "follow")
            return TrackPick{TrackChoice::Follow};
    }
    return std::monostate{};
}

std::string listenersJson(int n, int flac, int opus)
{
    json::object o;
    o["type"] = words::kListeners;
    o["n"] = n;
    o[qvbrelo::kFlacWord] = flac;
    o[qvbrelo::kOpusWord] = opus;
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
    o["type"] = words::kHistory;
    o["items"] = std::move(arr);
    o["open"] = open;
    return json::serialize(o);
}

// The word is spliced in without escaping, so it must hold nothing JSON would need escaped.
std::string endedJson()
{
    return std::string(R"({"type":")") + words::kEnded + "\"}";
}

std::string roomJson(const std::string& name, std::int64_t onAirMs)
{
    json::object o;
    o["type"] = words::kRoom;
    o["name"] = name;
    o["onAirMs"] = onAirMs;
    return json::serialize(o);
}

// Writes the keys readHello reads, so parseInbound can take the result back in.
std::string helloJson(const Hello& hello)
{
    json::object o;
    o[key::kMarker] = 1;
    o[key::kRate] = hello.sampleRate;
    o[key::kChannels] = qvbrelo::kStreamChannels;
    o[key::kTrack] = qvbrelo::trackWord(hello.track);
    o[key::kPlugin] = hello.plugin;
    return json::serialize(o);
}
} // namespace breloportal
