/*
 * Checks the PortalApi functions from both ends: what each one puts on the wire, and what it makes
 * of the answer it gets. A test starts a local server, points QVBRELO_BASE at it through a
 * ScopedEnvironment, calls the function, then reads the recorded request or the returned fields.
 * The server has to exist before the variable is set, because its port is part of the address.
 * Failure tests wrap calls in finishesWithin so that a hang becomes a failed test, and the last
 * fixture uses a TLS server with its own config folder.
 */
#include "portal/PortalApi.h"
#include "tests/portal/TestSupport.h"
#include "tests/portal/TlsHttpServer.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
std::string utf8(const juce::String& text)
{
    return text.toStdString();
}

// The body's properties in the order they were sent; every value must be a JSON string.
std::vector<std::pair<std::string, std::string>> bodyProperties(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> out;
    // The length is passed along, so the body is decoded as UTF-8 from exactly the bytes received.
    // A body that is no JSON object fails the expectation below and yields an empty list, since
    // getDynamicObject then gives null.
    const auto parsed = juce::JSON::parse(juce::String::fromUTF8(body.data(), static_cast<int>(body.size())));
    EXPECT_TRUE(parsed.isObject()) << body;
    if (auto* object = parsed.getDynamicObject())
        for (const auto& property : object->getProperties())
        {
            // The type is checked before toString, which would turn a number into text and hide
            // the difference. A code such as 01234567 has to travel as a string to keep its
            // leading zero.
            EXPECT_TRUE(property.value.isString()) << property.name.toString();
            out.emplace_back(utf8(property.name.toString()), utf8(property.value.toString()));
        }
    return out;
}

// A server that answers every request the same way, with QVBRELO_BASE pointing at it.
struct Portal
{
    // The handler captures the reply by value because it outlives the constructor's parameter. The
    // suffix lands directly behind the origin, which lets a test add slashes to the base address.
    explicit Portal(std::string reply, const std::string& suffix = "")
        : server([reply](const RecordedRequest&) { return reply; }),
          base("QVBRELO_BASE", server.origin() + suffix)
    {
    }
    RecordedRequest only() const
    {
        const auto all = server.requests();
        // A function that returns a value cannot use ASSERT_EQ, so the count is only expected, and
        // an empty record stands in when nothing arrived; calling front() on an empty list would
        // be undefined.
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? RecordedRequest{} : all.front();
    }
    // Must stay declared before base, whose initializer asks the server for its origin.
    // Destruction runs the other way round, so base goes while the server still exists.
    RecordingHttpServer server;
    ScopedEnvironment base;
};

// An object without fields, enough for tests that look only at the request or the status.
const std::string ok = RecordingHttpServer::answer(200, "{}");
} // namespace

TEST(PortalRequests, EachFunctionSendsItsMethodPathBodyAndHeaders)
{
    using Properties = std::vector<std::pair<std::string, std::string>>;
    // An empty Properties differs from nullopt: endRoom has to send an object with no properties
    // plus a Content-Type, while account must send neither body nor Content-Type.
    struct Case
    {
        const char* what;
        std::function<void()> call;
        std::string method, target;
        std::optional<Properties> body;    // nullopt: no body at all
        std::optional<std::string> bearer; // nullopt: no Authorization header
    };
    // Mixes two-byte UTF-8 characters with double quotes, so the name survives only if both the
    // encoding and the JSON escaping are right.
    const juce::String name = juce::String::fromUTF8("Caf\xc3\xa9 \xc2\xabLive\xc2\xbb \"1\"");
    const std::string nameBytes = utf8(name);
    // The row with an empty key still expects an Authorization header, with the bare word "Bearer"
    // and no trailing space as its value.
    const std::vector<Case> cases = {
        {"requestCode", [] { PortalApi::requestCode("ann@example.org"); }, "POST", "/api/brelo/login/request",
         Properties{{"email", "ann@example.org"}}, std::nullopt},
        {"verify", [&] { PortalApi::verify("ann@example.org", "01234567", name); }, "POST",
         "/api/brelo/login/verify",
         Properties{{"email", "ann@example.org"}, {"code", "01234567"}, {"name", nameBytes}}, std::nullopt},
        {"account", [] { PortalApi::account("key-1"); }, "GET", "/api/brelo/projects", std::nullopt,
         "Bearer key-1"},
        {"account with an empty key", [] { PortalApi::account({}); }, "GET", "/api/brelo/projects",
         std::nullopt, "Bearer"},
        {"createRoom", [&] { PortalApi::createRoom("key-2", name); }, "POST", "/api/brelo/rooms",
         Properties{{"name", nameBytes}}, "Bearer key-2"},
        {"endRoom", [] { PortalApi::endRoom("key-3", "r-77"); }, "POST", "/api/brelo/rooms/r-77/end",
         Properties{}, "Bearer key-3"},
        {"renameRoom", [&] { PortalApi::renameRoom("key-4", "r-78", name); }, "POST",
         "/api/brelo/rooms/r-78/name", Properties{{"name", nameBytes}}, "Bearer key-4"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new server for each case keeps its list at one request, which only() insists on.
        Portal portal(ok);
        c.call();
        const auto request = portal.only();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.body.find('\n'), std::string::npos) << "body spans lines";
        if (c.body)
        {
            // Both sides are ordered lists, so the order of the properties counts too: verify has
            // to send email, then code, then name.
            EXPECT_EQ(bodyProperties(request.body), *c.body) << request.body;
            EXPECT_EQ(request.value("Content-Type"), "application/json");
        }
        else
        {
            EXPECT_TRUE(request.body.empty());
            EXPECT_FALSE(request.has("Content-Type")) << request.head;
        }
        if (c.bearer)
        {
            EXPECT_EQ(request.value("Authorization"), *c.bearer);
            if (c.body)
            {
                // With both headers present, Authorization has to follow Content-Type directly;
                // anything between them would make the positions differ by more than one.
                EXPECT_EQ(request.position("Authorization"), request.position("Content-Type") + 1)
                    << request.head;
            }
        }
        else
        {
            EXPECT_FALSE(request.has("Authorization")) << request.head;
        }
    }
}

TEST(PortalRequests, RoomIdsThatWouldLeaveTheirPathSegmentAreEscaped)
{
    // Letters, digits and "-", "_", ".", "~" stay as they are, and the rest is escaped byte by
    // byte, so the two UTF-8 bytes of the last id become %C3%A9. Dots are escaped only when the
    // whole id is "..", since such a segment means the parent folder in a URL; inside "a/../b" the
    // escaped slashes already keep the id in one segment.
    const std::vector<std::pair<juce::String, std::string>> cases = {
        {"abc-DEF_0.9~", "abc-DEF_0.9~"},
        {"a/../b?x=1#f", "a%2F..%2Fb%3Fx%3D1%23f"},
        {"..", "%2E%2E"},
        {"two words&more", "two%20words%26more"},
        {"100%", "100%25"},
        {juce::String::fromUTF8("r\xc3\xa9"), "r%C3%A9"},
    };
    for (const auto& [id, segment] : cases)
    {
        SCOPED_TRACE(id.toStdString());
        {
            // The inner blocks end one Portal before the next begins, so each server sees a single
            // request and the variable never has two owners at once.
            Portal portal(ok);
            PortalApi::endRoom("k", id);
            EXPECT_EQ(portal.only().target, "/api/brelo/rooms/" + segment + "/end");
        }
        {
            Portal portal(ok);
            PortalApi::renameRoom("k", id, "n");
            EXPECT_EQ(portal.only().target, "/api/brelo/rooms/" + segment + "/name");
        }
    }
}

TEST(PortalRequests, ALineBreakInTheKeyCannotAddAHeader)
{
    Portal portal(ok);
    PortalApi::createRoom("k1\r\nX-Injected: yes", "n");
    const auto request = portal.only();
    EXPECT_FALSE(request.has("X-Injected")) << request.head;
    // Only the carriage return and line feed are dropped. The rest of the key stays in the same
    // header value, which is why "k1" and "X-Injected" run together.
    EXPECT_EQ(request.value("Authorization"), "Bearer k1X-Injected: yes");
}

TEST(PortalBase, TrailingSlashesGoAndNothingElseIsTrimmed)
{
    const juce::String fallback = QVBRELO_DEFAULT_BASE;
    ASSERT_TRUE(fallback.startsWith("https://"));
    // Unset and empty both fall back to the built-in address, but "/" becomes an empty string
    // without falling back, so the fallback is decided before the slashes are cut. The value with
    // spaces keeps its slash because it ends in a space, not in a slash.
    const std::vector<std::pair<std::optional<std::string>, juce::String>> cases = {
        {std::nullopt, fallback},
        {"", fallback},
        {"http://portal.test", "http://portal.test"},
        {"http://portal.test/", "http://portal.test"},
        {"http://portal.test:81/sub///", "http://portal.test:81/sub"},
        {" http://portal.test/ ", " http://portal.test/ "},
        {"/", ""},
    };
    for (const auto& [value, expected] : cases)
    {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnvironment base("QVBRELO_BASE", value);
        EXPECT_EQ(PortalApi::baseUrl(), expected);
    }
}

TEST(PortalBase, ADoubleSlashedOriginStillGivesSingleSlashPaths)
{
    // Joining this base and a path unchanged would give "///api/brelo/login/request".
    Portal portal(ok, "//");
    PortalApi::requestCode("a@b.c");
    EXPECT_EQ(portal.only().target, "/api/brelo/login/request");
}

TEST(PortalBase, TheVariableIsReadAfreshForEveryRequest)
{
    // Both servers run for the whole test, so a base address remembered from the first call would
    // show up as a second request here instead of a failed connection.
    RecordingHttpServer first([](const RecordedRequest&) { return ok; });
    RecordingHttpServer second([](const RecordedRequest&) { return ok; });
    {
        ScopedEnvironment base("QVBRELO_BASE", first.origin());
        EXPECT_EQ(PortalApi::requestCode("a@b.c"), 200);
    }
    {
        ScopedEnvironment base("QVBRELO_BASE", second.origin() + "/");
        EXPECT_EQ(PortalApi::renameRoom("k", "r", "n"), 200);
    }
    EXPECT_EQ(first.requests().size(), 1u);
    // Asserted rather than expected, because the next line takes the first element.
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests().front().target, "/api/brelo/rooms/r/name");
}

TEST(PortalAnswers, CreateRoomKeepsIdAndUrlOnlyFor200)
{
    struct Case
    {
        std::string reply;
        int status;
        std::string id, url, message;
    };
    // For 200 the id and url are kept and a message is dropped, as in the r3 row; for any other
    // status tested it is the reverse, as in the 403 row. A missing field is empty, a numeric id
    // becomes its text "42", and a 200 whose body is not JSON keeps its status with empty fields.
    const std::vector<Case> cases = {
        {RecordingHttpServer::answer(200, R"({"id":"r1","url":"https://listen.test/r1"})"), 200, "r1",
         "https://listen.test/r1", ""},
        {RecordingHttpServer::answer(200, R"({"id":"r2"})"), 200, "r2", "", ""},
        {RecordingHttpServer::answer(200, R"({"id":"r3","url":"u","message":"not for 200"})"), 200, "r3", "u",
         ""},
        {RecordingHttpServer::answer(200, R"({"id":42,"url":"u"})"), 200, "42", "u", ""},
        {RecordingHttpServer::answer(403, R"({"id":"x","url":"y","message":"No broadcasting here"})"), 403,
         "", "", "No broadcasting here"},
        {RecordingHttpServer::answer(400, R"({"error":"bad"})"), 400, "", "", ""},
        {RecordingHttpServer::answer(500, "<html>upstream down</html>", "text/html"), 500, "", "", ""},
        {RecordingHttpServer::answer(200, "id=r4&url=u"), 200, "", "", ""},
        {RecordingHttpServer::answer(200, ""), 200, "", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reply);
        Portal portal(c.reply);
        const auto room = PortalApi::createRoom("k", "n");
        EXPECT_EQ(room.status, c.status);
        EXPECT_EQ(utf8(room.id), c.id);
        EXPECT_EQ(utf8(room.url), c.url);
        EXPECT_EQ(utf8(room.message), c.message);
    }
}

TEST(PortalAnswers, VerifyReadsEveryFieldWhateverTheStatus)
{
    struct Case
    {
        std::string reply;
        int status;
        std::string key, email, message;
    };
    const std::vector<Case> cases = {
        {RecordingHttpServer::answer(200, R"({"key":"dk-1","email":"Ann@Example.org"})"), 200, "dk-1",
         "Ann@Example.org", ""},
        {RecordingHttpServer::answer(200, "{\"key\":\"dk-\\u00e9\"}"), 200, "dk-\xc3\xa9", "", ""},
        {RecordingHttpServer::answer(401, R"({"message":"That code has expired"})"), 401, "", "",
         "That code has expired"},
        {RecordingHttpServer::answer(429, ""), 429, "", "", ""},
        {RecordingHttpServer::answer(502, R"({"key":"k","email":"e","message":"m"})"), 502, "k", "e", "m"},
        {RecordingHttpServer::answer(200, "[\"key\"]"), 200, "", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reply);
        Portal portal(c.reply);
        const auto result = PortalApi::verify("a@b.c", "12345678", "pc");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(utf8(result.key), c.key);
        EXPECT_EQ(utf8(result.email), c.email);
        EXPECT_EQ(utf8(result.message), c.message);
    }
}

TEST(PortalAnswers, AccountGivesTheAddressOnlyFor200)
{
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {RecordingHttpServer::answer(200, R"({"email":"ann@example.org","projects":[]})"), 200,
         "ann@example.org"},
        {RecordingHttpServer::answer(200, R"({"projects":[]})"), 200, ""},
        {RecordingHttpServer::answer(401, R"({"email":"ann@example.org"})"), 401, ""},
        {RecordingHttpServer::answer(200, "not json at all"), 200, ""},
    };
    for (const auto& [reply, status, email] : cases)
    {
        SCOPED_TRACE(reply);
        Portal portal(reply);
        // Starts at a value no case expects, so a status that is never written cannot pass.
        int seen = -1;
        EXPECT_EQ(utf8(PortalApi::account("k", &seen)), email);
        EXPECT_EQ(seen, status);
    }
    Portal portal(RecordingHttpServer::answer(200, R"({"email":"x@y.z"})"));
    EXPECT_EQ(utf8(PortalApi::account("k")), "x@y.z") << "the status pointer is optional";
}

TEST(PortalAnswers, StatusOnlyFunctionsPassTheStatusThrough)
{
    for (int status : {200, 400, 404, 429, 503})
    {
        SCOPED_TRACE(status);
        // One Portal serves all three calls here, so only() would not fit. The message in the body
        // must not affect the returned number.
        Portal portal(RecordingHttpServer::answer(status, R"({"message":"m"})"));
        EXPECT_EQ(PortalApi::requestCode("a@b.c"), status);
        EXPECT_EQ(PortalApi::endRoom("k", "r"), status);
        EXPECT_EQ(PortalApi::renameRoom("k", "r", "n"), status);
    }
}

// Every function against a portal that cannot give a usable answer: status 0 and empty fields.
void expectNoAnswerEverywhere(std::chrono::seconds limit)
{
    // The limit applies to each call separately, not to the six together.
    EXPECT_EQ(finishesWithin(limit, [] { return PortalApi::requestCode("a@b.c"); }), 0);
    const auto verified = finishesWithin(limit, [] { return PortalApi::verify("a@b.c", "12345678", "pc"); });
    EXPECT_EQ(verified.status, 0);
    EXPECT_TRUE(verified.key.isEmpty() && verified.email.isEmpty() && verified.message.isEmpty());
    // Set to -1 so that the 0 expected below has to come from the call itself.
    int status = -1;
    EXPECT_TRUE(finishesWithin(limit, [&] { return PortalApi::account("k", &status); }).isEmpty());
    EXPECT_EQ(status, 0);
    const auto room = finishesWithin(limit, [] { return PortalApi::createRoom("k", "n"); });
    EXPECT_EQ(room.status, 0);
    EXPECT_TRUE(room.id.isEmpty() && room.url.isEmpty() && room.message.isEmpty());
    EXPECT_EQ(finishesWithin(limit, [] { return PortalApi::endRoom("k", "r"); }), 0);
    EXPECT_EQ(finishesWithin(limit, [] { return PortalApi::renameRoom("k", "r", "n"); }), 0);
}

TEST(PortalFailures, NothingListeningGivesStatusZero)
{
    ScopedEnvironment base("QVBRELO_BASE", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()));
    expectNoAnswerEverywhere(30s);
}

TEST(PortalFailures, AnAnswerThatIsNotHttpGivesStatusZero)
{
    // The text ends in a blank line as a header block would, so what it lacks is a status line.
    Portal portal("this is not an HTTP answer\r\n\r\n");
    expectNoAnswerEverywhere(30s);
}

TEST(PortalFailures, ABodyCutShortKeepsTheStatusWithEmptyFields)
{
    // The head promises 200 bytes but only 14 follow. The status has already arrived and is kept,
    // while the fragment is not valid JSON, so even the key that came through whole is not
    // reported.
    Portal portal("HTTP/1.1 200 OK\r\nContent-Length: 200\r\nConnection: close\r\n\r\n{\"key\":\"dk-1\",");
    const auto result = finishesWithin(30s, [] { return PortalApi::verify("a@b.c", "12345678", "pc"); });
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(result.key.isEmpty());
}

TEST(PortalFailures, AnAnswerPast64KiBIsNoAnswer)
{
    // The same answer, once padded to just under the bound and once to just over it.
    auto padded = [](std::size_t size)
    {
        const std::string head = R"({"key":"dk-1","email":"a@b.c","id":"r1","url":"https://l/r1","pad":")";
        const std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    {
        // 65536 is the bound itself, and a body of exactly that length is still accepted.
        Portal portal(RecordingHttpServer::answer(200, padded(65536)));
        const auto result = finishesWithin(30s, [] { return PortalApi::verify("a@b.c", "12345678", "pc"); });
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.key, "dk-1");
        EXPECT_EQ(result.cause, "");
    }
    // The first size is one byte over the bound, the second far beyond it. Both answers carry
    // status 200 and valid fields, so the zeros and empty strings below show that the whole answer
    // was discarded, unlike the shortened body above, which keeps its status.
    for (const std::size_t size : {std::size_t{65537}, std::size_t{97952}})
    {
        SCOPED_TRACE(size);
        Portal portal(RecordingHttpServer::answer(200, padded(size)));
        const auto verified =
            finishesWithin(30s, [] { return PortalApi::verify("a@b.c", "12345678", "pc"); });
        EXPECT_EQ(verified.status, 0);
        EXPECT_TRUE(verified.key.isEmpty());
        EXPECT_TRUE(verified.cause.contains("longer than 65536 bytes")) << verified.cause;
        int status = -1;
        EXPECT_TRUE(finishesWithin(30s, [&] { return PortalApi::account("k", &status); }).isEmpty());
        EXPECT_EQ(status, 0);
        const auto room = finishesWithin(30s, [] { return PortalApi::createRoom("k", "n"); });
        EXPECT_EQ(room.status, 0);
        EXPECT_TRUE(room.id.isEmpty() && room.url.isEmpty());
        EXPECT_EQ(finishesWithin(30s, [] { return PortalApi::endRoom("k", "r"); }), 0);
    }
}

// What a terminal is told: the portal's address and what went wrong.
TEST(PortalFailures, TheCauseNamesTheAddressAndWhatWentWrong)
{
    const auto closed = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    // These servers are built before the table because its rows contain their origins.
    RecordingHttpServer refusing(
        [](const RecordedRequest&)
        { return RecordingHttpServer::answer(503, R"({"message":"This portal cannot send mail."})"); });
    RecordingHttpServer silentRefusal([](const RecordedRequest&)
                                      { return RecordingHttpServer::answer(404, "{}"); });
    RecordingHttpServer notHttp([](const RecordedRequest&)
                                { return std::string("\x16\x03\x01 not http\r\n\r\n"); });
    struct Case
    {
        std::string base;
        // Each part must occur somewhere in the cause; the wording between the parts is left free.
        std::vector<std::string> parts;
    };
    // The row without a scheme names a port where a server does answer, so its cause has to come
    // from the form of the address and not from a failed connection.
    const std::vector<Case> cases{
        {closed, {closed + ": ", "connection refused"}},
        {"http://no-such-portal.invalid", {"http://no-such-portal.invalid: ", "host not found"}},
        {refusing.origin(), {refusing.origin() + ": HTTP 503 This portal cannot send mail."}},
        {silentRefusal.origin(), {silentRefusal.origin() + ": HTTP 404"}},
        {"127.0.0.1:" + std::to_string(refusing.port()), {"does not start with http:// or https://"}},
        {notHttp.origin(), {notHttp.origin() + ": ", "not HTTP"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.base);
        ScopedEnvironment base("QVBRELO_BASE", c.base);
        juce::String cause;
        const int status = finishesWithin(60s, [&] { return PortalApi::requestCode("a@b.c", &cause); });
        EXPECT_NE(status, 200);
        for (const auto& part : c.parts)
            EXPECT_TRUE(cause.contains(juce::String(part))) << cause << " lacks " << part;
    }
    // Set again after the loop, whose own variable ended with its last pass. The later "good" then
    // overrides it until the end of the test.
    ScopedEnvironment base("QVBRELO_BASE", refusing.origin());
    EXPECT_TRUE(PortalApi::createRoom("k", "n").cause.contains("HTTP 503"));
    RecordingHttpServer fine([](const RecordedRequest&) { return ok; });
    ScopedEnvironment good("QVBRELO_BASE", fine.origin());
    // Starts out filled, so a successful call has to clear the text rather than leave it alone.
    juce::String cause = "stale";
    EXPECT_EQ(PortalApi::requestCode("a@b.c", &cause), 200);
    EXPECT_EQ(cause, "");
}

TEST(PortalFailures, ASilentPortalIsGivenUpAfterTheTimeout)
{
    Portal portal(""); // accepts, reads the request, never answers
    // The 60 seconds are only the test's outer limit; the call has to give up by its own timeout
    // before they run out.
    EXPECT_EQ(finishesWithin(60s, [] { return PortalApi::verify("a@b.c", "12345678", "pc"); }).status, 0);
    int status = -1;
    EXPECT_TRUE(finishesWithin(60s, [&] { return PortalApi::account("k", &status); }).isEmpty());
    EXPECT_EQ(status, 0);
}

namespace
{
// A throwaway config folder for portal.ca, and a trust store that knows nothing of the test CA.
class PrivatePortal : public ::testing::Test
{
protected:
    // The process id in the folder name keeps test processes running side by side apart. The
    // am-brelo folder is created here so that a test can copy portal.ca straight into it.
    void SetUp() override
    {
        ASSERT_FALSE(pki.caFile.empty());
        dir = std::filesystem::temp_directory_path() / ("portal-ca-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "am-brelo");
        config.emplace("XDG_CONFIG_HOME", dir.string());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    linktest::TestCertificates pki;
    std::filesystem::path dir;
    // Optional because its value, the folder's path, is known only once SetUp has run.
    std::optional<ScopedEnvironment> config;
    // Removes the variable for the length of the test, so a certificate file named in the
    // surrounding environment cannot vouch for the test server.
    ScopedEnvironment systemStore{"SSL_CERT_FILE", std::nullopt};
};
} // namespace

TEST_F(PrivatePortal, ACertificateInPortalCaIsTrustedBesidesTheSystemStore)
{
    // The same server serves every step and only portal.ca changes between the calls, so the
    // file's current content has to count for each new request.
    TlsHttpServer server(pki.localhostChain, pki.localhostKey, RecordingHttpServer::answer(200, "{}"));
    const auto origin = "https://localhost:" + std::to_string(server.port());
    ScopedEnvironment base("QVBRELO_BASE", origin);

    juce::String cause;
    EXPECT_EQ(finishesWithin(60s, [&] { return PortalApi::requestCode("a@b.c", &cause); }), 0);
    EXPECT_TRUE(cause.startsWith(origin + ": certificate not trusted")) << cause;

    // An unrelated CA in the file does not vouch for it either.
    std::filesystem::copy_file(pki.otherCaFile, dir / "am-brelo" / "portal.ca");
    EXPECT_EQ(finishesWithin(60s, [&] { return PortalApi::requestCode("a@b.c", &cause); }), 0);
    EXPECT_TRUE(cause.contains("certificate not trusted")) << cause;

    // The unrelated CA from the step before is still there, and copy_file reports an error for an
    // existing target unless told to overwrite it.
    std::filesystem::copy_file(pki.caFile, dir / "am-brelo" / "portal.ca",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(finishesWithin(60s, [&] { return PortalApi::requestCode("a@b.c", &cause); }), 200) << cause;
    EXPECT_EQ(cause, "");
    // Three calls were made, but the two that refused the certificate must not have got as far as
    // an answer.
    EXPECT_EQ(server.answered(), 1);

    // Plain http against the https port is told apart from a portal that is down.
    ScopedEnvironment plain("QVBRELO_BASE", "http://localhost:" + std::to_string(server.port()));
    // The cause is empty after the successful call, so the text checked next has to come from this
    // one.
    EXPECT_EQ(finishesWithin(60s, [&] { return PortalApi::requestCode("a@b.c", &cause); }), 0);
    EXPECT_TRUE(cause.contains("https port")) << cause;
}
