#pragma once
// Small text rules shared by the API and the rooms: trimming, lower-casing, counting characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace breloportal
{
std::string trim(std::string_view s);
std::string lower(std::string_view s);
// Unicode code points in valid UTF-8; npos when the bytes are not valid UTF-8.
std::size_t utf8Length(std::string_view s);
bool isUtf8(std::string_view s);
// The longest prefix of at most maxBytes that is valid UTF-8 and ends between two characters.
std::string cutUtf8(std::string_view s, std::size_t maxBytes);
// A plausible mail address: one '@', a non-empty local part, a dotted domain, no blanks or controls.
bool isMailAddress(std::string_view s);
// A trimmed name of 1..maxChars characters without control characters, or empty when not acceptable.
std::string cleanName(std::string_view s, std::size_t maxChars);
std::string hex(std::string_view bytes);
// A room id as the service makes them: 1..64 characters of 0-9 and a-z.
bool isRoomId(std::string_view id);
} // namespace breloportal
