// The PROXY v2 header judged byte by byte: what a proxy sends, what is cut short, and what is not one.
#include "service/front/ProxyHeader.h"

#include <gtest/gtest.h>
#include <string>

using namespace breloportal;

namespace
{
// The explicit length is needed because the fifth byte is NUL: built from the literal alone, the
// string would end after four bytes.
const std::string sig("\r\n\r\n\0\r\nQUIT\n", 12);

// Takes ints so that values above 127, such as 0xb8, can be listed without a cast for each.
std::string bytes(std::initializer_list<int> b)
{
    std::string out;
    for (const int c : b)
        out += static_cast<char>(c);
    return out;
}

// PROXY over TCP/IPv4 from 203.0.113.9:12345 to 127.0.0.1:8080, then tlvs.
std::string v4(const std::string& tlvs = "")
{
    // The length field covers what follows the 16 fixed bytes: 4 + 4 address bytes, 2 + 2 port
    // bytes and the TLVs, high byte first. Eight bytes of TLVs give 20, so the whole header is 36
    // bytes.
    const auto len = 12 + tlvs.size();
    return sig + bytes({0x21, 0x11, static_cast<int>(len >> 8), static_cast<int>(len & 0xff)}) +
           bytes({203, 0, 113, 9, 127, 0, 0, 1, 0x30, 0x39, 0x1f, 0x90}) + tlvs;
}

// PROXY over TCP/IPv6 from [2001:db8::5]:443 to [::1]:8080. The length is 36 (two 16-byte
// addresses and two 2-byte ports), which makes 52 bytes with the fixed part.
std::string v6()
{
    std::string src = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    std::string dst(15, '\0');
    dst += '\1';
    return sig + bytes({0x21, 0x21, 0, 36}) + src + dst + bytes({0x01, 0xbb, 0x1f, 0x90});
}

TEST(ProxyHeader, JudgesEachShapeOfHeader)
{
    const std::string get = "GET / HTTP/1.1\r\n";
    struct Case
    {
        const char* what;
        std::string input;
        ProxyHeaderState state;
        // The whole header's length, signature included, so a caller knows where the request
        // begins. It is known as soon as the 16 fixed bytes are there: an Incomplete header cut at
        // 16 or 20 bytes already reports 28. Invalid reports 0.
        std::size_t size;
        const char* source;
    };
    // Bytes 13 and 14 decide most rows: version and command (0x21 is version 2 PROXY, 0x20 is
    // LOCAL), then family and transport (0x11 is TCP over IPv4). LOCAL with addresses still has
    // size 28, since the address bytes must be skipped even though they are not used.
    const Case cases[] = {
        {"IPv4", v4(), ProxyHeaderState::Proxied, 28, "203.0.113.9"},
        {"IPv4 followed by the request", v4() + get, ProxyHeaderState::Proxied, 28, "203.0.113.9"},
        {"IPv6", v6(), ProxyHeaderState::Proxied, 52, "2001:db8::5"},
        {"TLVs (ALPN, NOOP padding)", v4(bytes({0x01, 0, 2, 'h', '1', 0x04, 0, 0})),
         ProxyHeaderState::Proxied, 36, "203.0.113.9"},
        {"a TLV running past the header", v4(bytes({0x01, 0, 9, 'h', '1'})), ProxyHeaderState::Invalid, 0,
         ""},
        {"a TLV cut in its type and length", v4(bytes({0x01, 0})), ProxyHeaderState::Invalid, 0, ""},
        {"LOCAL (a health check)", sig + bytes({0x20, 0x00, 0, 0}), ProxyHeaderState::Local, 16, ""},
        {"LOCAL with addresses", sig + bytes({0x20, 0x11, 0, 12}) + std::string(12, '\1'),
         ProxyHeaderState::Local, 28, ""},
        {"PROXY with an unspecified family", sig + bytes({0x21, 0x00, 0, 0}), ProxyHeaderState::Local, 16,
         ""},
        {"a UNIX-socket client", sig + bytes({0x21, 0x31, 0, 0}), ProxyHeaderState::Invalid, 0, ""},
        {"a datagram client", sig + bytes({0x21, 0x12, 0, 12}) + std::string(12, '\1'),
         ProxyHeaderState::Invalid, 0, ""},
        {"IPv4 addresses cut short inside their length", sig + bytes({0x21, 0x11, 0, 4, 1, 2, 3, 4}),
         ProxyHeaderState::Invalid, 0, ""},
        {"version 1", sig + bytes({0x11, 0x11, 0, 12}) + std::string(12, '\1'), ProxyHeaderState::Invalid, 0,
         ""},
        {"an unknown command", sig + bytes({0x22, 0x11, 0, 12}) + std::string(12, '\1'),
         ProxyHeaderState::Invalid, 0, ""},
        {"an unknown family", sig + bytes({0x21, 0x41, 0, 0}), ProxyHeaderState::Invalid, 0, ""},
        {"the text PROXY protocol", "PROXY TCP4 203.0.113.9 127.0.0.1 1 2\r\n", ProxyHeaderState::Invalid, 0,
         ""},
        {"plain HTTP", get, ProxyHeaderState::Invalid, 0, ""},
        {"a wrong signature byte", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + bytes({0x21, 0x11, 0, 0}),
         ProxyHeaderState::Invalid, 0, ""},
        {"a wrong first byte alone", "G", ProxyHeaderState::Invalid, 0, ""},
        {"nothing yet", "", ProxyHeaderState::Incomplete, 0, ""},
        {"part of the signature", sig.substr(0, 7), ProxyHeaderState::Incomplete, 0, ""},
        {"the fixed part only", v4().substr(0, 16), ProxyHeaderState::Incomplete, 28, ""},
        {"cut inside the addresses", v4().substr(0, 20), ProxyHeaderState::Incomplete, 28, ""},
    };
    for (const auto& c : cases)
    {
        const auto h = parseProxyHeader(c.input);
        EXPECT_EQ(h.state, c.state) << c.what;
        EXPECT_EQ(h.size, c.size) << c.what;
        // The other states name no client, so their empty source in the table is not compared.
        if (c.state == ProxyHeaderState::Proxied)
        {
            EXPECT_EQ(h.source.to_string(), c.source) << c.what;
        }
    }
    // Ports are in network order: 0x30 0x39 is 12345 and 0x01 0xbb is 443.
    EXPECT_EQ(parseProxyHeader(v4()).sourcePort, 12345);
    EXPECT_EQ(parseProxyHeader(v6()).sourcePort, 443);
}

// Every cut of a valid header is Incomplete (never a misread), and every single-bit change either
// still parses to a whole header within the bytes or is refused: nothing reads past the end.
TEST(ProxyHeader, EveryPrefixAndEveryFlippedBitIsJudgedWithoutReadingPastTheEnd)
{
    for (const auto& whole : {v4(bytes({0x01, 0, 2, 'h', '1'})), v6()})
    {
        // Stops one byte short of the whole header and starts at the empty input, which is
        // Incomplete too.
        for (std::size_t n = 0; n < whole.size(); ++n)
            EXPECT_EQ(parseProxyHeader(whole.substr(0, n)).state, ProxyHeaderState::Incomplete) << n;
        for (std::size_t i = 0; i < whole.size(); ++i)
            for (int bit = 0; bit < 8; ++bit)
            {
                // A fresh copy each time, so that exactly one bit differs from the valid header.
                auto changed = whole;
                changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
                const auto h = parseProxyHeader(changed);
                // A flip in the length field can ask for more than is there: 36 turned into 37
                // means 53 bytes where only 52 exist, so that must not be reported as a whole
                // header. Flips that give Incomplete or Invalid are fine here.
                if (h.state == ProxyHeaderState::Local || h.state == ProxyHeaderState::Proxied)
                {
                    EXPECT_LE(h.size, changed.size()) << i << ":" << bit;
                }
                // The first 12 bytes are the signature, where a wrong bit can never be mended by
                // more input: Invalid, not Incomplete.
                if (i < 12)
                {
                    EXPECT_EQ(h.state, ProxyHeaderState::Invalid) << i << ":" << bit;
                }
            }
    }
}
} // namespace
