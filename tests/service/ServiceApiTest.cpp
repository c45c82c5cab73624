// The portal's JSON API over real HTTP against the real binary.
#include "service/api/PageFiles.h"
#include "tests/support/PortalProcess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace portaltest;

namespace
{
// Goes through the JSON serializer so that any quote or backslash in a value is escaped. The name
// is the computer's: signing in again under the same one replaces that computer's key, so tests
// that need two keys for one account must pass different names.
std::string verifyBody(const std::string& email, const std::string& code, const std::string& name = "Mac")
{
    return boost::json::serialize(boost::json::object{{"email", email}, {"code", code}, {"name", name}});
}

// A code sure to differ from the given one, yet still eight digits, so that it is refused for its
// value and not for its shape.
std::string wrongCode(const std::string& code)
{
    return code == "12345678" ? "87654321" : "12345678";
}

// Every text value stored anywhere in the database.
std::vector<std::string> allStoredText(const std::string& path)
{
    // Lists the tables first and then reads each in full, so a table added later is searched as
    // well. The lambdas capture nothing because sqlite3_exec takes plain function pointers; the
    // vector to fill travels through the void pointer instead.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::vector<std::string> tables, out;
    sqlite3_exec(
        db, "SELECT name FROM sqlite_master WHERE type='table'",
        [](void* t, int, char** v, char**)
        {
            // Returning 0 lets sqlite3_exec go on to the next row; any other value would abort the
            // query.
            static_cast<std::vector<std::string>*>(t)->push_back(v[0]);
            return 0;
        },
        &tables, nullptr);
    for (const auto& t : tables)
        sqlite3_exec(
            db, ("SELECT * FROM \"" + t + "\"").c_str(),
            [](void* o, int n, char** v, char**)
            {
                // SQLite hands over every column as text, numbers included, and a null pointer for
                // SQL NULL, which must be skipped because a std::string cannot be built from it.
                for (int i = 0; i < n; ++i)
                    if (v[i])
                        static_cast<std::vector<std::string>*>(o)->push_back(v[i]);
                return 0;
            },
            &out, nullptr);
    sqlite3_close(db);
    return out;
}
} // namespace

TEST(PortalApi, SignInIssuesAKeyThatOpensTheAccount)
{
    PortalProcess portal;
    const auto p = portal.port();
    // Address is trimmed and lower-cased; the single-line body may carry any valid JSON spacing.
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", "{ \"email\" : \"  Ann@Example.ORG \" }").status,
              200);
    // Looked up in the trimmed, lower-case form, not as typed in the request.
    const auto code = lastCode(p, "ann@example.org");
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

    const auto ok =
        http(p, "POST", "/api/brelo/login/verify", verifyBody("ann@example.org", code, "Ann's Mac"));
    ASSERT_EQ(ok.status, 200);
    const auto key = ok.field("key");
    EXPECT_EQ(ok.field("email"), "ann@example.org");
    // The same length as the made-up key in the refusal table below, so that one is refused as
    // unknown and not for its size.
    EXPECT_EQ(key.size(), 64u);

    const auto account = http(p, "GET", "/api/brelo/projects", "", key);
    EXPECT_EQ(account.status, 200);
    EXPECT_EQ(account.field("email"), "ann@example.org");

    // A used code cannot be used again.
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/verify", verifyBody("ann@example.org", code)).status, 401);
}

TEST(PortalApi, RefusesBadInputWithTheContractStatuses)
{
    PortalProcess portal;
    const auto p = portal.port();
    // A valid key, so that the rows with a bad room name or an unknown room get past the key check
    // and are refused for the reason they name.
    const auto key = signIn(p, "bob@example.org");
    struct Case
    {
        const char* what;
        std::string method, target, body, bearer;
        int status;
    };
    // Each row has one thing wrong. A verify without a code is 401 like a wrong code, not 400 like
    // a malformed request for one. The name of 81 characters is just past the limit of 80 that the
    // next test shows to be accepted.
    const std::vector<Case> cases = {
        {"not an address", "POST", "/api/brelo/login/request", R"({"email":"bob"})", "", 400},
        {"two at signs", "POST", "/api/brelo/login/request", R"({"email":"a@b@example.org"})", "", 400},
        {"no email key", "POST", "/api/brelo/login/request", R"({"mail":"a@example.org"})", "", 400},
        {"not JSON", "POST", "/api/brelo/login/request", "email=a@example.org", "", 400},
        {"verify without a code", "POST", "/api/brelo/login/verify", R"({"email":"bob@example.org"})", "",
         401},
        {"verify with no pending code", "POST", "/api/brelo/login/verify",
         verifyBody("new@example.org", "12345678"), "", 401},
        {"account without key", "GET", "/api/brelo/projects", "", "", 401},
        {"account with unknown key", "GET", "/api/brelo/projects", "", std::string(64, 'a'), 401},
        {"room without key", "POST", "/api/brelo/rooms", R"({"name":"Show"})", "", 401},
        {"room name blank", "POST", "/api/brelo/rooms", R"({"name":"   "})", key, 400},
        {"room name missing", "POST", "/api/brelo/rooms", R"({})", key, 400},
        {"room name 81 characters", "POST", "/api/brelo/rooms", "{\"name\":\"" + std::string(81, 'x') + "\"}",
         key, 400},
        {"end unknown room", "POST", "/api/brelo/rooms/abc123/end", "{}", key, 404},
        {"unknown path", "GET", "/api/brelo/nothing", "", "", 404},
    };
    for (const auto& c : cases)
    {
        const auto res = http(p, c.method, c.target, c.body, c.bearer);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        // Refusals must carry a message to show the user; 404 is left out of that rule, as it also
        // covers paths that are not part of the API.
        if (res.status >= 400 && res.status != 404)
        {
            EXPECT_FALSE(res.field("message").empty()) << c.what;
        }
    }
}

TEST(PortalApi, RoomNamesCountCharactersAfterTrimming)
{
    PortalProcess portal;
    const auto p = portal.port();
    const auto key = signIn(p, "cat@example.org");
    // 80 two-byte characters with blanks around them: accepted (160 bytes, 80 characters).
    std::string name;
    // The two bytes are one character in UTF-8, so a limit counted in bytes would see 160 and
    // refuse the name.
    for (int i = 0; i < 80; ++i)
        name += "\xC3\xA9";
    const auto room = http(p, "POST", "/api/brelo/rooms",
                           boost::json::serialize(boost::json::object{{"name", "  " + name + "  "}}), key);
    ASSERT_EQ(room.status, 200) << room.body;
    EXPECT_FALSE(room.field("id").empty());
    // The link is the portal's own origin, then /l/ and the room's id, which is the path the
    // listening page is served from.
    EXPECT_EQ(room.field("url"), portal.origin() + "/l/" + room.field("id"));

    const auto id = room.field("id");
    // A rename follows the same name rules as creation, so an empty name is 400 here too.
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms/" + id + "/name", R"({"name":"Later"})", key).status, 200);
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms/" + id + "/name", R"({"name":""})", key).status, 400);
    // Another account may neither rename nor end it.
    const auto other = signIn(p, "dan@example.org");
    // Tried while the room is still live, so that the 403 can only come from who is asking.
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms/" + id + "/name", R"({"name":"Mine"})", other).status, 403);
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms/" + id + "/end", "{}", other).status, 403);
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms/" + id + "/end", "{}", key).status, 200);
    // Ending a room twice is not an error, so a client may repeat the call when it did not see the
    // first answer.
    EXPECT_EQ(http(p, "POST", "/api/brelo/rooms/" + id + "/end", "{}", key).status, 200);
}

TEST(PortalApi, CodesExpireAfterTenMinutes)
{
    PortalProcess portal;
    const auto p = portal.port();
    // The two advances are 590000 ms, ten seconds inside the limit, and 601000 ms, one second past
    // it. The ten seconds leave room for the real time the requests take.
    for (const auto& [advanceMs, expected] :
         std::vector<std::pair<long, int>>{{9 * 60 * 1000 + 50 * 1000, 200}, {10 * 60 * 1000 + 1000, 401}})
    {
        // Each round has its own address and asks for its code after the earlier round's advance,
        // so only its own advance ages the code.
        const std::string email = "exp" + std::to_string(advanceMs) + "@example.org";
        ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", "{\"email\":\"" + email + "\"}").status, 200);
        const auto code = lastCode(p, email);
        ASSERT_EQ(http(p, "POST", "/dev/clock", "{\"advanceMs\":" + std::to_string(advanceMs) + "}").status,
                  200);
        const auto res = http(p, "POST", "/api/brelo/login/verify", verifyBody(email, code));
        EXPECT_EQ(res.status, expected) << "after " << advanceMs << " ms: " << res.body;
    }
}

TEST(PortalApi, FiveWrongTriesEndTheCode)
{
    PortalProcess portal;
    const auto p = portal.port();
    const std::string email = "eve@example.org";
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", R"({"email":"eve@example.org"})").status, 200);
    const auto code = lastCode(p, email);
    // All five wrong tries answer 401, the fifth included; the limit shows only on the next try,
    // which is 429 even with the right code.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(http(p, "POST", "/api/brelo/login/verify", verifyBody(email, wrongCode(code))).status, 401);
    // The right code no longer works: too many attempts.
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/verify", verifyBody(email, code)).status, 429);
    // A new code starts afresh.
    ASSERT_EQ(http(p, "POST", "/api/brelo/login/request", R"({"email":"eve@example.org"})").status, 200);
    // The count of wrong tries belongs to the code and not to the address, so the new code is
    // accepted at once.
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/verify", verifyBody(email, lastCode(p, email))).status, 200);
}

TEST(PortalApi, CodeRequestsPerAddressAreLimited)
{
    PortalProcess portal;
    const auto p = portal.port();
    // Five requests in one window are allowed and the sixth is refused.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", R"({"email":"fay@example.org"})").status, 200);
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", R"({"email":"fay@example.org"})").status, 429);
    // Other addresses are not affected, and the window passes.
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", R"({"email":"gus@example.org"})").status, 200);
    // 600000 ms is ten minutes, enough for the earlier requests to leave the window.
    ASSERT_EQ(http(p, "POST", "/dev/clock", R"({"advanceMs":600000})").status, 200);
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/request", R"({"email":"fay@example.org"})").status, 200);
    // Only the newest code of an address is valid.
    const auto outbox = http(p, "GET", "/dev/outbox").json().as_array();
    // Five for the first address, one for the second and one after the window passed; the refused
    // request put nothing in the outbox.
    EXPECT_EQ(outbox.size(), 7u);
    const std::string firstCode(outbox[0].at("code").as_string());
    const auto newest = lastCode(p, "fay@example.org");
    // Two codes may happen to be equal, and the first would then rightly be accepted, so the check
    // is skipped in that case.
    if (firstCode != newest)
    {
        EXPECT_EQ(http(p, "POST", "/api/brelo/login/verify", verifyBody("fay@example.org", firstCode)).status,
                  401);
    }
    // Comes last because a successful sign-in uses up the code; the one wrong try before it is
    // well under the limit of five.
    EXPECT_EQ(http(p, "POST", "/api/brelo/login/verify", verifyBody("fay@example.org", newest)).status, 200);
}

TEST(PortalApi, KeysAreStoredOnlyAsHashesAndSurviveARestart)
{
    PortalProcess portal;
    const auto key = signIn(portal.port(), "hal@example.org", "Hal's Laptop");
    const auto room = createRoom(portal.port(), key, "Before restart");
    // Stopped before the database is read, so that the scan sees the data at rest and the later
    // restart works from what was saved.
    ASSERT_TRUE(portal.stop()) << "SIGTERM should stop the service cleanly";

    bool sawHalsLaptop = false;
    for (const auto& value : allStoredText(portal.dbPath()))
    {
        // A search inside each value, not a comparison, so that the key is also found within a
        // longer text.
        EXPECT_EQ(value.find(key), std::string::npos) << "raw device key stored";
        // Also proves that the scan read real rows: with an unreadable or empty database the loop
        // would pass without checking anything.
        sawHalsLaptop = sawHalsLaptop || value == "Hal's Laptop";
    }
    EXPECT_TRUE(sawHalsLaptop) << "the device is named after the computer";

    portal.restart();
    const auto account = http(portal.port(), "GET", "/api/brelo/projects", "", key);
    EXPECT_EQ(account.status, 200);
    EXPECT_EQ(account.field("email"), "hal@example.org");
    // The room outlives the restart along with its owner: an unknown room would give 404 and
    // another account's 403.
    EXPECT_EQ(http(portal.port(), "POST", "/api/brelo/rooms/" + room + "/end", "{}", key).status, 200);
}

TEST(PortalApi, ANewKeyForTheSameComputerReplacesTheOldOne)
{
    PortalProcess portal;
    const auto p = portal.port();
    // Three sign-ins to one account, of which the first and third share a computer name. The third
    // retires only the first key; the laptop's, made in between, must go on working.
    const auto first = signIn(p, "ivy@example.org", "Studio");
    const auto laptop = signIn(p, "ivy@example.org", "Laptop");
    const auto second = signIn(p, "ivy@example.org", "Studio");
    EXPECT_NE(first, second);
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", first).status, 401);
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", second).status, 200);
    EXPECT_EQ(http(p, "GET", "/api/brelo/projects", "", laptop).status, 200);
}

TEST(PortalApi, WithoutDevModeBroadcastingNeedsTheAccountFlagAndThereIsNoOutbox)
{
    // No SMTP and no development mode: codes cannot be mailed, so nothing claims they were.
    PortalProcess plain({"--allow", "Jo@Example.org"});
    // The development routes answer 404, just as an unknown path does, so their absence looks like
    // any other wrong address.
    EXPECT_EQ(http(plain.port(), "GET", "/dev/outbox").status, 404);
    EXPECT_EQ(http(plain.port(), "POST", "/dev/clock", R"({"advanceMs":1})").status, 404);
    EXPECT_EQ(http(plain.port(), "GET", "/dev/requests").status, 404);
    EXPECT_EQ(http(plain.port(), "POST", "/dev/ingest/close", R"({"room":"r","code":4403})").status, 404);
    const auto refused =
        http(plain.port(), "POST", "/api/brelo/login/request", R"({"email":"jo@example.org"})");
    // The request itself is valid, so this is 503 and not a 400: the service has no way to deliver
    // the code.
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.field("message").empty());
    plain.stop();

    // Accounts made in development mode keep their flags in the same database.
    PortalProcess dev({"--dev"});
    // Development mode is the way to get real keys here, since the code can be read from the
    // outbox without any mail.
    const auto jo = signIn(dev.port(), "jo@example.org");
    const auto kim = signIn(dev.port(), "kim@example.org");
    // Stopped first, so that two services do not have the same database open.
    dev.stop();

    // Both keys stay valid in the new process, so the two answers differ only by the allow list:
    // 200 for the listed address, and 403, not 401, for the other, whose key is known but may not
    // broadcast.
    PortalProcess strict({"--allow", "jo@example.org", "--db", dev.dbPath()});
    const auto allowed = http(strict.port(), "POST", "/api/brelo/rooms", R"({"name":"Show"})", jo);
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    const auto denied = http(strict.port(), "POST", "/api/brelo/rooms", R"({"name":"Show"})", kim);
    EXPECT_EQ(denied.status, 403);
    EXPECT_FALSE(denied.field("message").empty());
}

TEST(PortalApi, ServesTheListeningPageForRoomsOnly)
{
    PortalProcess portal;
    const auto key = signIn(portal.port(), "lee@example.org");
    const auto room = createRoom(portal.port(), key);
    const auto page = http(portal.port(), "GET", "/l/" + room);
    EXPECT_EQ(page.status, 200);
    // The page is recognised by the script it loads, which is fetched on its own below.
    EXPECT_NE(page.body.find("listen.js"), std::string::npos);
    EXPECT_EQ(http(portal.port(), "GET", "/l/nosuchroom").status, 404);
    EXPECT_EQ(http(portal.port(), "GET", "/listen/listen.js").status, 200);
    // The path is tried with encoded slashes, which only become a climb out of the folder once
    // decoded, and then with plain ones. Both must be 404.
    EXPECT_EQ(http(portal.port(), "GET", "/listen/..%2F..%2FCMakeLists.txt").status, 404);
    EXPECT_EQ(http(portal.port(), "GET", "/listen/../Api.cpp").status, 404);
}

// The page's sockets may go to its own origin only: 'self' and the public URL's host, as wss: (and
// ws: for an http portal). Anything that is not a plain origin adds nothing to the policy.
TEST(PageFiles, SocketsGoOnlyToThePublicOrigin)
{
    using breloportal::PageFiles;
    // An https URL adds only wss:, an http one adds ws: as well. Host, port and IPv6 brackets are
    // kept and a path such as /portal is dropped. The last two URLs try to carry a directive or a
    // header line into the policy, and must leave it at 'self'.
    const struct
    {
        const char* publicUrl;
        const char* sockets;
    } cases[] = {
        {"https://listen.example.org", "connect-src 'self' wss://listen.example.org;"},
        {"http://127.0.0.1:8080", "connect-src 'self' wss://127.0.0.1:8080 ws://127.0.0.1:8080;"},
        {"https://[2001:db8::1]:8443/portal", "connect-src 'self' wss://[2001:db8::1]:8443;"},
        {"", "connect-src 'self';"},
        {"ftp://example.org", "connect-src 'self';"},
        {"https://a.example.org; script-src *", "connect-src 'self';"},
        {"https://a.example.org\r\nSet-Cookie: x=1", "connect-src 'self';"},
    };
    for (const auto& c : cases)
    {
        const auto policy = PageFiles::securityPolicy(c.publicUrl);
        // The expected text ends with the semicolon that closes the directive, so one more source
        // in the list would fail the match.
        EXPECT_NE(policy.find(c.sockets), std::string::npos) << c.publicUrl << ": " << policy;
        // A bare ws: or wss: would allow sockets to any host. This looks for the first in the
        // middle of a list and the next line for the second at its end.
        EXPECT_EQ(policy.find(" ws: "), std::string::npos) << policy;
        EXPECT_EQ(policy.find("wss:;"), std::string::npos) << policy;
        // Lets the page compile WebAssembly without allowing JavaScript's eval, whatever the
        // public URL is.
        EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos) << policy;
    }
}
