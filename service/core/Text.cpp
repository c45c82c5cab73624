/*
 * Checks and reshapes short strings byte by byte, with no shared state and no dependence on the
 * locale. One decoder judges a single UTF-8 sequence; counting and cutting step through the text
 * with it, and the validity test and the name check build on the count. Unacceptable input is
 * reported through the return value: npos, false or an empty string.
 */
#include "service/core/Text.h"

#include <algorithm>

namespace breloportal
{
namespace
{
bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
} // namespace

std::string trim(std::string_view s)
{
    while (!s.empty() && isBlank(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string_view s)
{
    std::string out(s);
    // Only A-Z change. Bytes of multi-byte characters are 0x80 or above and pass untouched, so
    // valid UTF-8 stays valid and the length never changes.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

namespace
{
// Bytes in the valid UTF-8 sequence that starts at s[i], or 0 when none starts there.
std::size_t sequenceLength(std::string_view s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned cp = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0)
        len = 2, cp = c & 0x1Fu;
    else if ((c & 0xF0) == 0xE0)
        len = 3, cp = c & 0x0Fu;
    else if ((c & 0xF8) == 0xF0)
        len = 4, cp = c & 0x07u;
    else
        return 0;
    // Must come before the loop, which reads s[i + 1] to s[i + len - 1]; a sequence cut off by the
    // end of the text counts as invalid.
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k)
    {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by len. For example, C0 AF decodes to 0x2F with len 2, below the
    // minimum 0x80, so it is refused.
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}
} // namespace

std::size_t utf8Length(std::string_view s)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count)
    {
        const auto len = sequenceLength(s, i);
        if (len == 0)
            return std::string_view::npos;
        i += len;
    }
    return count;
}

bool isUtf8(std::string_view s)
{
    return utf8Length(s) != std::string_view::npos;
}

std::string cutUtf8(std::string_view s, std::size_t maxBytes)
{
    std::size_t end = 0;
    while (end < s.size())
    {
        const auto len = sequenceLength(s, end);
        // Bad bytes end the prefix just as the limit does: "aé" takes 3 bytes, so maxBytes 2
        // yields "a".
        if (len == 0 || end + len > maxBytes)
            break;
        end += len;
    }
    return std::string(s.substr(0, end));
}

bool isMailAddress(std::string_view s)
{
    if (s.size() < 3 || s.size() > 254)
        return false;
    const auto at = s.find('@');
    if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos)
        return false;
    for (const char ch : s)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\')
            return false;
    }
    const auto domain = s.substr(at + 1);
    const auto dot = domain.rfind('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size() &&
           domain.find("..") == domain.npos;
}

std::string cleanName(std::string_view s, std::size_t maxChars)
{
    auto t = trim(s);
    const auto n = utf8Length(t);
    if (n == 0 || n == std::string_view::npos || n > maxChars)
        return {};
    for (const char ch : t)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            return {};
    return t;
}

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes)
    {
        // Unsigned, so that both digit indexes stay within 0..15: 0xAF gives "af".
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool isRoomId(std::string_view id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}
} // namespace breloportal
