// libFuzzer target for the room-message reader: checks what parseListeners and jsonInt promise,
// not only that they survive the input.
#include "link/ListenerCounts.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

// The count rule written out independently, as atoi reads: blanks, an optional sign, digits; no
// digit reads as 0, and a number outside int's range reads as the fallback.
int referenceCount(const char* p, int fallback)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!(*p >= '0' && *p <= '9'))
        return 0;
    long long value = 0;
    while (*p >= '0' && *p <= '9')
    {
        value = value * 10 + (*p++ - '0');
        if (value > 2147483648LL)
            return fallback;
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        return fallback;
    return static_cast<int>(value);
}

void checkKey(const std::string& text, const char* key, int fallback)
{
    const std::string pattern = std::string("\"") + key + "\":";
    const auto at = text.find(pattern);
    const int got = qvbrelo::jsonInt(text, key, fallback);
    if (at == std::string::npos)
    {
        if (got != fallback)
            std::abort();
        return;
    }
    if (got != referenceCount(text.c_str() + at + pattern.size(), fallback))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Texts are NUL-free in practice; cut at the first NUL so c_str() views and the string agree.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));

    for (const char* key : {"n", "flac", "opus", "type"})
        checkKey(text, key, -7);

    const qvbrelo::ListenerCounts sentinel{12345, 23456, 34567};
    auto counts = sentinel;
    const bool recognised = qvbrelo::parseListeners(text, counts);
    const bool hasType = text.find("\"type\":\"listeners\"") != std::string::npos;
    // Both patterns make a listener message, whatever the values read as.
    const bool hasN = text.find("\"n\":") != std::string::npos;
    if (recognised != (hasType && hasN))
        std::abort();
    if (!recognised &&
        (counts.n != sentinel.n || counts.flac != sentinel.flac || counts.opus != sentinel.opus))
        std::abort();
    if (recognised &&
        (counts.n != qvbrelo::jsonInt(text, "n", 0) || counts.flac != qvbrelo::jsonInt(text, "flac", -1) ||
         counts.opus != qvbrelo::jsonInt(text, "opus", -1)))
        std::abort();
    return 0;
}
