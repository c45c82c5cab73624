#pragma once
// What a chat line may hold and who may send how often.
#include <cstdint>
#include <string>
#include <string_view>

namespace breloportal
{
constexpr std::size_t maxChatChars = 500;
constexpr std::size_t maxChatNameChars = 40;
constexpr int chatSlots = 8;
constexpr std::size_t historyLimit = 200;
constexpr std::int64_t chatKeepMs = 60 * 60 * 1000;

// Trimmed text of 1..500 characters with line breaks and tabs turned into blanks; empty when refused.
std::string cleanChatText(std::string_view text);
// A listener's shown name; "Listener" when none is given, empty when the given one is refused.
std::string cleanChatName(std::string_view name);
// The colour slot of a name: the same name keeps its colour in every room and after reconnecting.
int chatSlot(std::string_view name);
} // namespace breloportal
