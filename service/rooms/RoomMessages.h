#pragma once
// The JSON texts exchanged on the ingest and listener sockets, built and read without I/O.
#include "service/rooms/FrameCheck.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace breloportal
{
enum class TrackChoice
{
    Follow,
    Flac,
    Opus
};

struct ChatLine
{
    std::int64_t id = 0;
    std::string name;
    std::string text;
    bool staff = false;
    std::optional<int> slot;
    std::int64_t atMs = 0;
};

// A hello's "plugin" text is cut to this many bytes, between two characters.
constexpr std::size_t maxPluginBytes = 40;

struct Hello
{
    std::uint32_t sampleRate = 0;
    FrameTrack track = FrameTrack::Flac;
    std::string plugin;
};

// Inbound texts: the studio sends Hello and ChatText; a listener sends ChatText (with a name) and TrackPick.
struct ChatText
{
    std::string name;
    std::string text;
};
struct TrackPick
{
    TrackChoice choice = TrackChoice::Follow;
};
using Inbound = std::variant<std::monostate, Hello, ChatText, TrackPick>;

Inbound parseInbound(const std::string& text);

std::string listenersJson(int n, int flac, int opus);
std::string chatJson(const ChatLine& line);
std::string historyJson(const std::vector<ChatLine>& items, bool open);
std::string endedJson();
// For listeners: the broadcast's current name and how long it has been on air.
std::string roomJson(const std::string& name, std::int64_t onAirMs);
std::string helloJson(const Hello& hello);
} // namespace breloportal
