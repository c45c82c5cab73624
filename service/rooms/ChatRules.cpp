/*
 * Tidies or refuses chat texts and names, and maps names to repeatable slot numbers.
 */
#include "service/rooms/ChatRules.h"

#include "service/core/Text.h"

namespace breloportal
{
std::string cleanChatText(std::string_view text)
{
    std::string t;
    t.reserve(text.size());
    for (const char ch : text)
    {
        // As a signed char, a UTF-8 byte above 0x7F would count as below 0x20 and refuse the text.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n' || c == '\r' || c == '\t')
            t += ' ';
        else if (c < 0x20 || c == 0x7F)
            return {};
        else
            t += ch;
    }
    // Trimmed after the loop, so outer line breaks, now spaces, go too.
    t = trim(t);
    const auto n = utf8Length(t);
    if (n == 0 || n == std::string_view::npos || n > maxChatChars)
        return {};
    return t;
}

std::string cleanChatName(std::string_view name)
{
    if (trim(name).empty())
        return "Listener";
    return cleanName(name, maxChatNameChars);
}

int chatSlot(std::string_view name)
{
    // The name is hashed in lower case, so "Ann" and "ANN" share a slot.
    std::uint32_t h = 2166136261u;
    for (const char c : lower(name))
    {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return static_cast<int>(h % chatSlots);
}
} // namespace breloportal
