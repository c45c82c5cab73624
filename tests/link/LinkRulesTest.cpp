/*
 * Pins down the small text and number rules a link depends on: which URL to open, whether a
 * redirect may be followed, what a key may contain, how a closed connection is judged and how long
 * to wait before the next attempt. Each test feeds literal inputs to free functions and compares
 * results, so no network, clock or shared state is involved and the tests can run in any order.
 * Most are tables whose failure message prints the input. A change to a rule therefore shows up as
 * one named row.
 */
#include "link/BearerKey.h"
#include "link/IngestUrl.h"
#include "link/LinkPolicy.h"
#include "link/LinkState.h"
#include "link/WebSocketUrl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{

// A result of nullopt means the connection may be tried again, while a state means it must not be.
// Since several facts can be set at once, the rows fix the order of the checks as well as the
// mapping.
TEST(LinkPolicy, FinalStatesFirstMatchWins)
{
    struct Case
    {
        qvbrelo::ConnectionEnd end;
        std::optional<LinkState> expected;
    };
    // Each end reads as ended flag, close code, HTTP status, with 0 where there is none. For
    // example {false, 4409, 403} gives NoAccess, because the HTTP refusal is tested before close
    // code 4409, which alone would give OtherComputer.
    const std::vector<Case> cases{
        {{true, 1000, 0}, LinkState::Ended},
        {{false, 0, 410}, LinkState::Ended},
        {{false, 4401, 0}, LinkState::SignedOut},
        {{false, 0, 401}, LinkState::SignedOut},
        {{false, 4403, 0}, LinkState::NoAccess},
        {{false, 0, 403}, LinkState::NoAccess},
        {{false, 0, 404}, LinkState::NoAccess},
        {{false, 4409, 0}, LinkState::OtherComputer},
        {{false, 4410, 0}, LinkState::OtherWindow},
        // Retried: a plain 1000, other codes, server errors, no answer at all.
        {{false, 1000, 0}, std::nullopt},
        {{false, 1001, 0}, std::nullopt},
        {{false, 1006, 0}, std::nullopt},
        {{false, 4000, 0}, std::nullopt},
        {{false, 4411, 0}, std::nullopt},
        {{false, 0, 500}, std::nullopt},
        {{false, 0, 400}, std::nullopt},
        {{false, 0, 0}, std::nullopt},
        // Order of the checks: "ended" before 4401, 401 before 403.
        {{true, 4401, 0}, LinkState::Ended},
        {{false, 4401, 404}, LinkState::SignedOut},
        {{false, 4409, 403}, LinkState::NoAccess},
        // A redirect the transport did not follow is retried like any other failure.
        {{false, 0, 300}, std::nullopt},
        {{false, 0, 302}, std::nullopt},
        {{false, 0, 399}, std::nullopt},
        {{false, 0, 299}, std::nullopt},
        {{false, 0, 400}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvbrelo::finalStateFor(c.end), c.expected)
            << "ended " << c.end.ended << " close " << c.end.closeCode << " http " << c.end.httpStatus;
}

TEST(LinkPolicy, BackoffDelaysAndReset)
{
    // The delay is 1000 ms doubled per attempt and capped at 10000: attempt 3 gives 8000, and
    // attempt 4 would give 16000 but is cut to 10000.
    const std::vector<std::int64_t> expected{1000, 2000, 4000, 8000, 10000, 10000, 10000};
    for (int attempt = 0; attempt < static_cast<int>(expected.size()); ++attempt)
        EXPECT_EQ(qvbrelo::reconnectDelayMs(attempt), expected[static_cast<std::size_t>(attempt)]) << attempt;
    // A link may retry for days, so a huge attempt number must still give the cap; doubling
    // without a bound would overflow long before this one.
    EXPECT_EQ(qvbrelo::reconnectDelayMs(1000000), 10000);

    // The arguments are the opening time and the current time in milliseconds. An opening time of
    // 0 needs its own check, since plain subtraction would read it as 50000 ms of uptime and reset
    // the delay.
    EXPECT_FALSE(qvbrelo::resetsBackoff(0, 50000));     // never opened
    EXPECT_FALSE(qvbrelo::resetsBackoff(40001, 50000)); // up 9999 ms
    EXPECT_TRUE(qvbrelo::resetsBackoff(40000, 50000));  // up exactly 10 s
    EXPECT_TRUE(qvbrelo::resetsBackoff(38000, 50000));
}

TEST(IngestUrl, SocketRootFromBase)
{
    struct Case
    {
        std::string base, root;
    };
    // Only the lower-case http and https prefixes are rewritten; any other scheme passes through
    // as it stands. All trailing slashes go, because ingestUrl appends "/ingest" directly to this
    // root, but an inner path such as "/base" stays.
    const std::vector<Case> cases{
        {"https://portal.example.org//", "wss://portal.example.org"},
        {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080"},
        {"https://portal.example.org", "wss://portal.example.org"},
        {"HTTPS://portal.example.org/", "HTTPS://portal.example.org"},
        {"ftp://portal.example.org", "ftp://portal.example.org"},
        {"wss://already.example", "wss://already.example"},
        {"https://host/base/", "wss://host/base"},
        {"///", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvbrelo::socketRootFor(c.base), c.root) << c.base;
}

TEST(IngestUrl, RoomIdCannotChangePathOrQuery)
{
    // Letters, digits and the four marks - _ . ~ pass unescaped, so ordinary room ids stay
    // readable in the URL.
    EXPECT_EQ(qvbrelo::ingestUrl("wss://h", "r-1_a.b~C9"), "wss://h/ingest?room=r-1_a.b~C9");
    // An unescaped & would start a second query parameter and # would cut the rest off as a
    // fragment; escaped, both remain part of the room value.
    EXPECT_EQ(qvbrelo::ingestUrl("ws://h:1", "a&key=x#frag"), "ws://h:1/ingest?room=a%26key%3Dx%23frag");
    EXPECT_EQ(qvbrelo::ingestUrl("ws://h", "../../admin?x=1 2"),
              "ws://h/ingest?room=..%2F..%2Fadmin%3Fx%3D1%202");
    // Escaping works byte by byte with upper-case hex, so the two UTF-8 bytes of one accented
    // letter become %C3%A9.
    EXPECT_EQ(qvbrelo::ingestUrl("ws://h", std::string("\xC3\xA9\r\n", 4)),
              "ws://h/ingest?room=%C3%A9%0D%0A");
    EXPECT_EQ(qvbrelo::ingestUrl("ws://h", ""), "ws://h/ingest?room=");
}

TEST(WebSocketUrl, SplitsWhatTheTransportNeeds)
{
    struct Case
    {
        std::string url;
        bool valid;
        bool secure;
        std::string host, port, hostHeader, target;
    };
    const std::vector<Case> cases{
        {"ws://127.0.0.1:9000/ingest?room=a", true, false, "127.0.0.1", "9000", "127.0.0.1:9000",
         "/ingest?room=a"},
        {"wss://portal.example.org/ingest?room=b", true, true, "portal.example.org", "443",
         "portal.example.org", "/ingest?room=b"},
        {"ws://host", true, false, "host", "80", "host", "/"},
        {"ws://host?x=1", true, false, "host", "80", "host", "/?x=1"},
        {"ws://host/p#frag", true, false, "host", "80", "host", "/p"},
        {"wss://[::1]:8443/x", true, true, "::1", "8443", "[::1]:8443", "/x"},
        {"ws://[::1]/", true, false, "::1", "80", "[::1]", "/"},
        {"http://host/", false, false, "", "", "", ""},
        {"WSS://host/", false, false, "", "", "", ""},
        {"ws:///path", false, false, "", "", "", ""},
        {"ws://user@host/", false, false, "", "", "", ""},
        {"ws://host:/", false, false, "", "", "", ""},
        {"ws://host:99999/", false, false, "", "", "", ""},
        {"ws://host:8a/", false, false, "", "", "", ""},
        {"ws://[::1/", false, false, "", "", "", ""},
        {"ws://[::1]x/", false, false, "", "", "", ""},
        {"ws://:80/", false, false, "", "", "", ""},
    };
    for (const auto& c : cases)
    {
        const auto parsed = qvbrelo::parseWebSocketUrl(c.url);
        // This must be an ASSERT, because the lines below read through the optional and a wrongly
        // accepted or refused URL would make them meaningless.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.url;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->secure, c.secure) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->hostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(parsed->target, c.target) << c.url;
    }
}

TEST(WebSocketUrl, RedirectsStayOnTheSameHostAndNeverDropTls)
{
    struct Case
    {
        std::string from, location;
        std::optional<std::string> next;
    };
    const std::vector<Case> cases{
        {"ws://portal.test:8080/ingest?room=a", "/ingest?room=b", "ws://portal.test:8080/ingest?room=b"},
        {"wss://portal.test/ingest?room=a", "/v2/ingest?room=a", "wss://portal.test/v2/ingest?room=a"},
        {"ws://portal.test/ingest", "https://portal.test/ingest", "wss://portal.test/ingest"},
        {"ws://portal.test/ingest", "wss://PORTAL.test:8443/ingest", "wss://PORTAL.test:8443/ingest"},
        {"ws://portal.test/ingest", "http://portal.test:81/ingest", "ws://portal.test:81/ingest"},
        {"wss://portal.test/ingest", "https://portal.test/x", "wss://portal.test/x"},
        // TLS is never given up, even on the same host.
        {"wss://portal.test/ingest", "http://portal.test/ingest", std::nullopt},
        {"wss://portal.test/ingest", "ws://portal.test/ingest", std::nullopt},
        // Another host, spelled any way, is refused.
        {"ws://portal.test/ingest", "http://other.test/ingest", std::nullopt},
        {"ws://portal.test/ingest", "//other.test/ingest", std::nullopt},
        {"ws://portal.test/ingest", "https://portal.test.other.test/ingest", std::nullopt},
        {"ws://portal.test/ingest", "http://portal.test@other.test/ingest", std::nullopt},
        {"ws://127.0.0.1/ingest", "http://localhost/ingest", std::nullopt},
        // Neither a path nor a URL this transport can use.
        {"ws://portal.test/ingest", "ingest?room=b", std::nullopt},
        {"ws://portal.test/ingest", "ftp://portal.test/ingest", std::nullopt},
        {"ws://portal.test/ingest", "", std::nullopt},
        {"ws://portal.test/ingest", "/a b", std::nullopt},
        {"ws://portal.test/ingest", "/a\r\nX-Injected: 1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvbrelo::redirectTarget(c.from, c.location), c.next) << c.from << " -> " << c.location;
}

TEST(BearerKey, DropsLineBreaksAndNulOnly)
{
    EXPECT_EQ(qvbrelo::bearerKey("k-123_abc.DEF"), "k-123_abc.DEF");
    // With the line breaks gone the remaining text cannot begin a new header line; it simply stays
    // part of the key.
    EXPECT_EQ(qvbrelo::bearerKey("key\r\nX-Injected: 1\n"), "keyX-Injected: 1");
    // The explicit length of 5 is needed because a view built from the bare literal would stop at
    // the NUL and never test its removal.
    EXPECT_EQ(qvbrelo::bearerKey(std::string_view("a\0b\rc", 5)), "abc");
    EXPECT_EQ(qvbrelo::bearerKey("\r\n"), "");
}

// The link publishes its state as an integer; readers get the name back, and the page its word.
TEST(LinkState, PublishedNumbersNamesAndThePagesWord)
{
    struct Case
    {
        std::int32_t published;
        LinkState state;
        const char* name;
        bool final;
        const char* netWord;
    };
    // The numbers are a contract between the link and its readers, so reordering the enumerators
    // breaks these rows. Connecting is the only state shown as "Reconnecting", even on a first
    // attempt, and every final state reads as "Disconnected".
    const Case cases[] = {
        {0, LinkState::Idle, "Idle", false, "Disconnected"},
        {1, LinkState::Connecting, "Connecting", false, "Reconnecting"},
        {2, LinkState::Connected, "Connected", false, "Connected"},
        {3, LinkState::OtherComputer, "OtherComputer", true, "Disconnected"},
        {4, LinkState::SignedOut, "SignedOut", true, "Disconnected"},
        {5, LinkState::NoAccess, "NoAccess", true, "Disconnected"},
        {6, LinkState::OtherWindow, "OtherWindow", true, "Disconnected"},
        {7, LinkState::Ended, "Ended", true, "Disconnected"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.published);
        EXPECT_EQ(linkStateFrom(c.published), c.state);
        EXPECT_STREQ(toString(c.state), c.name);
        EXPECT_EQ(isFinal(c.state), c.final);
        EXPECT_STREQ(netWord(c.state), c.netWord);
    }
    // A number no link publishes reads as not running rather than as some final state.
    for (const std::int32_t stray : {-1, 8, 4409})
        EXPECT_EQ(linkStateFrom(stray), LinkState::Idle) << stray;
}

} // namespace
